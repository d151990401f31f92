// The ways the merge touches the disk, all through one Disk. Each takes a
// path relative to the base directory and builds its full path by plain
// concatenation on it. Failures come back as values: the driver, which knows
// what a failure means for the run, prints them in walk order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "env/log.h"

namespace lexiweave {

/// The base directory followed by exactly one "/": set once by start-up.
extern std::string NowDir;

/// What ReadDir found: the names, or why the directory could not be listed
/// ("list <full path>: <reason>"; then `names` is empty).
struct Listing {
  std::vector<std::string> names;
  std::optional<Failure> failure;
};

/// One table open for reading, read from the start in pieces.
class TableFile {
 public:
  virtual ~TableFile() = default;
  /// Reads up to `n` bytes into `buf`; `got` is 0 at the end of the table.
  virtual bool Read(char* buf, std::size_t n, std::size_t& got, Failure& f) = 0;
  /// Whether this is the file the run's own console lines go to, which
  /// grows as the run goes on.
  virtual bool IsConsole() const { return false; }
  /// From here on, reads end where the console's file ended when the run
  /// began; nothing for any other table.
  virtual void EndAtStart() {}
  /// Reads on from byte `at` of the table ("read").
  virtual bool Seek(std::uint64_t at, Failure& f) = 0;
};

/// The system's steps for the output: the file that will replace the target,
/// or the target itself when it is written in place (a FIFO, a device).
/// Dropped before Place, it leaves the target as it was and nothing of its
/// own behind. A failed step fills `f` (`f.path` only when it names another
/// path than the output's).
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  /// Whether what is written reaches a reader at once, beyond taking back.
  virtual bool inPlace() const = 0;
  /// Writes all of `data` from byte `at` on ("write"); in place, behind what
  /// was written before, which is always `at`.
  virtual bool Write(std::uint64_t at, std::string_view data, Failure& f) = 0;
  /// Cuts the file to `size` bytes when `cut`, and makes it durable.
  virtual bool Flush(std::uint64_t size, bool cut, Failure& f) = 0;
  /// Puts it in place of the target. A failure that comes once the new
  /// output is in place says so in `f.reason`.
  virtual bool Place(Failure& f) = 0;
};

/// The full path of `fileName` in `path`: `NowDir + path + "/" + fileName`.
std::string FilePath(std::string_view path, std::string_view fileName);

/// A folder of the walk, opened once: it is listed, and what lies in it is
/// opened, through its own handle, so that nothing another user swaps in
/// after the listing is taken for what was listed. `path()` is how failures
/// name it, relative to the base directory: "./" for the base folder, "./"
/// and a name for one of its folders. Folders may be listed, and tables
/// opened and read, on several threads at once.
class Folder {
 public:
  virtual ~Folder() = default;
  const std::string& path() const { return path_; }
  /// Names in it, sorted by their bytes, without names that begin with
  /// "."; `types` 0 takes every entry, 1 the non-directories, 2 the
  /// directories, anything else none. A symbolic link (or junction) is
  /// never a directory. A failure: "list <full path>: <reason>".
  virtual Listing ReadDir(std::int64_t types) = 0;
  /// Opens the folder `name` in it, without following a link: what is no
  /// folder now (a link put in its place after the listing) is none to
  /// walk. On failure returns nothing and fills `f` ("list ...", as the
  /// listing it stands for).
  virtual std::shared_ptr<Folder> OpenDir(std::string_view name, Failure& f) = 0;
  /// Opens the table `fileName` in it for reading; only a regular file is
  /// a table. On failure returns nothing and fills `f` ("open ...").
  virtual std::unique_ptr<TableFile> ReadFile(std::string_view fileName, Failure& f) = 0;
  /// Makes ready to replace `fileName` in it as a whole, named in failures
  /// as `NowDir + path + "/" + fileName`. Every reason the replacement
  /// would fail is found here, before anything changes: then it returns
  /// nothing and fills `f` ("open ...").
  virtual std::unique_ptr<OutputFile> WriteFile(std::string_view path, std::string_view fileName,
                                                Failure& f) = 0;

 protected:
  explicit Folder(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

/// Tables opened and their first bytes read many at a time, for one thread:
/// where the system can start many opens, reads and closes in one call
/// (Linux's io_uring), a run waits on its storage once for many tables.
class TableLoader {
 public:
  struct Done {
    std::uint64_t tag = 0;
    std::size_t got = 0;  ///< bytes read into its buffer
    /// Still open when its buffer filled and more may follow, or when it is
    /// the console's file (IsConsole), which may have been read only in part.
    std::unique_ptr<TableFile> file;
    std::optional<Failure> failure;  ///< why it could not be opened or read
  };
  virtual ~TableLoader() = default;
  /// Starts opening `fileName` in `dir`, as Folder::ReadFile would, and
  /// reading up to `n` bytes into `buf`; `tag` comes back with it.
  virtual void Start(Folder& dir, std::string_view fileName, char* buf, std::size_t n,
                     std::uint64_t tag) = 0;
  /// Waits until at least one started table is done; appends every one
  /// that is to `done`.
  virtual void Wait(std::vector<Done>& done) = 0;
};

/// The file system the merge works on: the real disk, or one in memory for
/// tests.
class Disk {
 public:
  /// Opens the base directory NowDir, as it is named, for the walk. On
  /// failure returns nothing and fills `f` ("list <NowDir>./: ...", as its
  /// listing would have).
  virtual std::shared_ptr<Folder> OpenBase(Failure& f) = 0;
  /// A loader for up to `depth` tables at a time, or nothing where the
  /// system offers none: then threads open the tables, one each.
  virtual std::unique_ptr<TableLoader> Loader(unsigned /*depth*/) { return nullptr; }

 protected:
  ~Disk() = default;
};

/// Reads the file `path`, named as the user gave it (relative to the
/// working directory, not to the base directory), whole into `text`; one
/// longer than `max` bytes fails at "read". Failures name it as given.
bool ReadNamedFile(const std::string& path, std::size_t max, std::string& text, Failure& f);

/// The real disk.
Disk& RealDisk();
/// The real disk, its tables opened by threads alone, as where the system
/// has no loader: for the tests and the bench of that way.
Disk& ThreadedRealDisk();

/// The output being replaced, from the check before the walk to the file in
/// place. Nothing that is appended reaches the target until Finish. Its
/// first failure is kept, and from then on nothing more is written, while
/// the walk goes on; dropped unfinished, it leaves the old output as it was
/// and nothing of its own behind.
class Output {
 public:
  /// Opens `fileName` in `folder`, named `NowDir + path + "/" + fileName`,
  /// for replacing.
  Output(Folder& folder, std::string_view path, std::string_view fileName);

  /// Bytes appended so far, less any taken back.
  std::uint64_t size() const { return written_ + gathered_.size(); }
  /// Whether what is appended goes to the target itself (a FIFO, a device)
  /// rather than to a file that replaces it.
  bool inPlace() const { return file_ && file_->inPlace(); }
  void Append(std::string_view text);
  /// Takes back what was appended behind the first `size` bytes, which came
  /// from `table`, whose read failed. What a FIFO or a device was given
  /// cannot be taken back: then the output fails and stops there.
  void TakeBack(std::uint64_t size, std::string_view table);
  /// Puts what was appended in place of the old output; false with
  /// failure() saying why, when it is not.
  bool Finish();
  const Failure& failure() const { return failure_; }

 private:
  bool Write(std::string_view data);
  bool WriteGathered();
  void Fail(Failure f);

  std::unique_ptr<OutputFile> file_;  // none once a step failed
  std::string path_;
  std::string gathered_;      // appended, not yet written
  std::uint64_t written_ = 0;  // bytes written, up to the write position
  std::uint64_t end_ = 0;      // the furthest byte ever written
  Failure failure_;
};

}  // namespace lexiweave

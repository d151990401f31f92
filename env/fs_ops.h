// The ways the merge touches the disk, all through one Disk. Each takes a
// path relative to the base directory and builds its full path by plain
// concatenation on it. Failures come back as values: the driver, which knows
// what a failure means for the run, prints them in walk order.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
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

/// What a listing tells of an entry, so that only what may be a table is
/// opened: opening a FIFO waits for a writer, and opening a device may do
/// what the device does on an open.
enum class EntryKind : std::uint8_t {
  kFile,     ///< a regular file
  kLink,     ///< a symbolic link (or junction): the walk judges where it leads
  kOther,    ///< a FIFO, socket or device: never a table, never opened
  kUnknown,  ///< learned by an open that cannot block and is of no device
};

/// What ReadDir found: the names, or why the directory could not be listed
/// ("list <full path>: <reason>"; then `names` is empty). `kinds` stand
/// beside `names`, one each; where a folder does not say, every entry is
/// kUnknown.
struct Listing {
  std::vector<std::string> names;
  std::optional<Failure> failure;
  std::vector<EntryKind> kinds = {};

  EntryKind kind(std::size_t i) const { return i < kinds.size() ? kinds[i] : EntryKind::kUnknown; }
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

/// How long an open takes on storage that keeps it waiting: on a page cache
/// an open takes some microseconds, on a share, behind a virus scanner or
/// on a FUSE mount milliseconds.
inline constexpr std::chrono::microseconds kSlowOpen{300};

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
  /// a table. `kind` is what its listing said of it. On failure returns
  /// nothing and fills `f` ("open ...").
  virtual std::unique_ptr<TableFile> ReadFile(std::string_view fileName, EntryKind kind,
                                              Failure& f) = 0;
  std::unique_ptr<TableFile> ReadFile(std::string_view fileName, Failure& f) {
    return ReadFile(fileName, EntryKind::kUnknown, f);
  }
  /// Makes ready to replace `fileName` in it as a whole, named in failures
  /// as `NowDir + path + "/" + fileName`. Every reason the replacement
  /// would fail is found here, before anything changes: then it returns
  /// nothing and fills `f` ("open ...").
  virtual std::unique_ptr<OutputFile> WriteFile(std::string_view path, std::string_view fileName,
                                                Failure& f) = 0;
  /// The system's handle of the folder, for a ring that opens what lies in
  /// it; -1 where there is none.
  virtual std::intptr_t handle() const { return -1; }

 protected:
  explicit Folder(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

/// One table to fetch into a buffer of the read-ahead window: opened as
/// Folder::ReadFile opens it, and read from its start until its buffer is
/// full or the table ends. Its folder stays open until it is done.
struct FetchJob {
  std::uint32_t slot = 0;  ///< comes back with it
  Folder* dir = nullptr;
  std::string_view name;
  EntryKind kind = EntryKind::kUnknown;
  char* buf = nullptr;
  std::size_t cap = 0;
};

/// A table fetched: `got` bytes in its buffer, or why it could not be read.
struct Fetched {
  std::uint32_t slot = 0;
  std::size_t got = 0;
  /// Open when more may follow its buffer, or when it is the console's file
  /// (IsConsole), unread: whoever takes it decides how far to read it.
  std::unique_ptr<TableFile> file;
  std::optional<Failure> failure;
  /// What came back says nothing of the table (a ring's cancelled step, no
  /// descriptor left for the moment): it is to be fetched again, the plain
  /// way, once the tables before it are out of the way.
  bool again = false;
  /// What stopped the fetch (memory), thrown where the table is taken.
  std::exception_ptr error;
};

/// Fetches `job` on the calling thread: opened by its folder, read until its
/// buffer is full or the table ends. `waited`, when given, tells whether the
/// open kept the thread waiting on the storage.
Fetched FetchHere(const FetchJob& job, bool* waited = nullptr);

/// Whether the system's error `code` says that no descriptor was to be had
/// at the moment: the process's or the system's limit.
bool NoDescriptor(const std::error_code& code);

/// Whatever fills the window's buffers: threads, or a ring of the system
/// that opens, reads and closes many tables in one call.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  /// Starts fetching `job`; its strings and buffer stay valid until it is
  /// handed back by Wait.
  virtual void Start(const FetchJob& job) = 0;
  /// Waits until at least one started job is done, and appends every one
  /// that is. A job's failure comes back in its Fetched; what stops the run
  /// (memory) is thrown, once no buffer is written into any more.
  virtual void Wait(std::vector<Fetched>& done) = 0;
  /// Jobs it may have in flight at once.
  virtual std::size_t depth() const = 0;
  /// Stops what is in flight and waits for it: true when nothing will be
  /// written into a job's buffer any more, so that the buffers may go.
  virtual bool Settle() { return true; }
  /// Whether its tables have been answered at once so far, in the very call
  /// that asked (a page cache): then the cores that the work may be spread
  /// over count for more than the calls it saves.
  virtual bool Quick() const { return false; }
};

/// The file system the merge works on: the real disk, or one in memory for
/// tests.
class Disk {
 public:
  /// Opens the base directory NowDir, as it is named, for the walk. On
  /// failure returns nothing and fills `f` ("list <NowDir>./: ...", as its
  /// listing would have).
  virtual std::shared_ptr<Folder> OpenBase(Failure& f) = 0;
  /// A ring for up to `depth` tables in flight, driven by the thread that
  /// calls Wait, or nothing where the system offers none (no io_uring, a
  /// kernel that lacks what it needs, one that forbids it): then threads
  /// fetch the tables.
  virtual std::unique_ptr<Fetcher> Ring(unsigned /*depth*/) { return nullptr; }

 protected:
  ~Disk() = default;
};

/// Reads the file `path`, named as the user gave it (relative to the
/// working directory, not to the base directory), whole into `text`; one
/// longer than `max` bytes fails at "read". Failures name it as given.
bool ReadNamedFile(const std::string& path, std::size_t max, std::string& text, Failure& f);

/// The real disk.
Disk& RealDisk();
/// The real disk, its tables fetched by threads alone, as where the system
/// has no ring: for the tests and the bench of that way.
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
  ~Output();
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  /// Bytes appended so far, less any taken back.
  std::uint64_t size() const { return written_ + gathered_; }
  /// Whether what is appended goes to the target itself (a FIFO, a device)
  /// rather than to a file that replaces it.
  bool inPlace() const { return file_ && file_->inPlace(); }
  void Append(std::string_view text);
  /// At least `n` bytes (kRoomMost at most) to append by writing them here
  /// and then giving their count to Commit: the cleaning writes a table
  /// straight into the output's buffer. After a failure, somewhere to
  /// write that goes nowhere.
  char* Room(std::size_t n);
  void Commit(std::size_t n) {
    if (file_) gathered_ += n;
  }
  static constexpr std::size_t kRoomMost = std::size_t{1} << 20;
  /// All that an output holds: the buffer it gathers into, and the one
  /// being written meanwhile.
  static constexpr std::size_t kBufferBytes = 2 * kRoomMost;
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

  class Writer;

  std::unique_ptr<OutputFile> file_;  // none once a step failed
  std::string path_;
  // Appended, not yet written: tables arrive a few KiB at a time, and
  // gathering them costs a copy, far cheaper than a system call each.
  std::unique_ptr<char[]> gather_;
  std::size_t gathered_ = 0;
  // What was gathered before, while a thread of its own writes it: the
  // copy into the system's cache and the start of its writeback take a
  // third of a merge, which the reading and cleaning need not wait for.
  std::unique_ptr<char[]> writing_;
  std::unique_ptr<Writer> writer_;
  std::uint64_t written_ = 0;  // bytes written, up to the write position
  std::uint64_t end_ = 0;      // the furthest byte ever written
  Failure failure_;
};

}  // namespace lexiweave

// What each platform provides underneath the file operations and start-up.
// Full paths arrive as built; the platform adds its own long form itself.
// Every failure fills `f.op` and `f.code` (or `f.reason`); the caller has set
// `f.path`, which a step replaces only to name another path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "env/fs_ops.h"
#include "env/log.h"

namespace lexiweave::sys {

/// The system's error code as a value that prints as the system's text.
std::error_code Code(std::uint32_t err);

/// Fills `f` with step `op` failed with the system's `err` (and what it
/// means here, when `reason` says); returns false.
bool Fail(Failure& f, std::string_view op, std::uint32_t err, std::string reason = {});
/// Fills `f` with step `op` failed for our own `reason`; returns false.
bool FailWith(Failure& f, std::string_view op, std::string_view reason);
/// An output refused at "open" for the system's `err`: nothing.
std::unique_ptr<OutputFile> Refuse(Failure& f, std::uint32_t err, std::string reason = {});

/// Names tried for a temporary before giving up; each is random, so a taken
/// one is a leftover met by chance.
inline constexpr int kNameTries = 100;

/// Why a folder that takes no new file refuses the output.
inline constexpr const char* kNoNewFile =
    "no new file may be made in the folder, and the output is replaced by a new file";

/// What a failure after the new output took the old one's place adds.
inline constexpr const char* kPlaced =
    "the new output is in place; that it would survive a power cut is not confirmed";

struct DirEntry {
  std::string name;
  bool isDir = false;
};

/// An open file of the system (a descriptor, or a handle), closed when it
/// goes; -1 when there is none.
class File {
 public:
  File() = default;
  explicit File(std::intptr_t h) : h_(h) {}
  File(File&& o) noexcept : h_(o.h_) { o.h_ = -1; }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      Close();
      h_ = o.h_;
      o.h_ = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { Close(); }

  bool ok() const { return h_ != -1; }
  std::intptr_t get() const { return h_; }
  /// Closes now; the system's error code when that failed, else 0.
  std::uint32_t Close();

 private:
  std::intptr_t h_ = -1;
};

/// Opens the base folder `full`, the base directory as start-up named it
/// (links on its way are the runner's own), for listing and for opening
/// what lies beneath it ("list"). However long the path: past what the
/// system takes in one call, it is opened a folder at a time.
bool OpenBase(const std::string& full, File& dir, Failure& f);

/// Opens the folder `name` in `dir`, whose full path is `full`, without
/// following a link: a link, a junction or anything else that is no folder
/// now fails it ("list"). Windows holds it so that it cannot be renamed or
/// replaced while it is open.
bool OpenFolder(const File& dir, const std::string& full, std::string_view name, File& sub,
                Failure& f);

/// Every entry of the folder `dir` but "." and "..", all or nothing: any
/// error of the enumeration, to the last entry, fails it ("list").
bool ListDir(const File& dir, std::vector<DirEntry>& out, Failure& f);

/// Opens the table `name` in `dir` (whose full path is `full`) for reading,
/// sharing it with every other program. Only a regular file is a table:
/// anything else fails at "open" with the reason "not a regular file",
/// without a byte read. A directory opens (and fails at its first read),
/// as the system's own read would say. `console` tells whether it is the
/// file that standard output writes to. On Linux, a link in a folder that
/// others may write is followed only when the runner or root owns it;
/// Windows follows links as the system does.
bool OpenTable(const File& dir, const std::string& full, std::string_view name, File& file,
               bool& console, Failure& f);

/// Tables opened, checked, read and closed many at a time in one system call
/// (io_uring on Linux), for one thread.
class Loader {
 public:
  /// A table done: its bytes read into its buffer, or why it could not be.
  struct Done {
    std::uint64_t tag = 0;
    std::size_t got = 0;
    /// Open when its buffer filled and more may follow, or when it is the
    /// console's file; else the table was read to its end and closed.
    File file;
    bool console = false;
    bool failed = false;
    Failure f;  ///< why, when it failed; its path is the caller's to set
  };
  virtual ~Loader() = default;
  /// Starts opening `name` in `dir` (whose full path is `full`), as
  /// OpenTable would, and reading up to `n` bytes into `buf`; `tag` comes
  /// back with it. Call Wait to have it go.
  virtual void Start(const File& dir, const std::string& full, std::string_view name, char* buf,
                     std::size_t n, std::uint64_t tag) = 0;
  /// Sends what was started, waits until at least one table is done, and
  /// appends every one that is to `done`.
  virtual void Wait(std::vector<Done>& done) = 0;
};

#ifndef _WIN32
/// Whether the file of device `dev` and number `ino` is the one standard
/// output wrote to when the run began.
bool IsConsoleFile(std::uint64_t dev, std::uint64_t ino);
#endif

/// A loader for up to `depth` tables at a time; nothing where the system
/// offers none (no io_uring, a kernel older than 5.6, one that forbids it),
/// and then threads open the tables.
std::unique_ptr<Loader> NewLoader(unsigned depth);

/// Reads up to `n` bytes; `got` is 0 at the end of the file only ("read").
bool Read(File& file, char* buf, std::size_t n, std::size_t& got, Failure& f);

/// Reads on from byte `at` of the file ("read").
bool Seek(File& file, std::uint64_t at, Failure& f);

/// The size of the file standard output wrote to when the run began (0
/// when it was no file).
std::uint64_t ConsoleSizeAtStart();

/// Opens the file `path` for reading, named as the user gave it: relative
/// to the working directory, links followed as the system follows them.
/// Only a regular file is read ("open").
bool OpenNamed(const std::string& path, File& file, Failure& f);

/// Everything between the output `name` in `dir` (whose full path is
/// `full`) and the file that replaces it: finds, before anything changes,
/// every reason the replacement would fail ("open"), and makes the file
/// that is written instead, or opens the target itself when that is a FIFO
/// or a device. Temporaries that runs which were killed left beside the
/// target go on the way. Links are followed as for a table, on Linux
/// judged alike.
std::unique_ptr<OutputFile> OpenOutput(const File& dir, const std::string& full,
                                       std::string_view name, Failure& f);

/// A name for a temporary file that no other has, in all likelihood; the
/// file is still made only where no file of that name exists.
std::string NewTempName();

/// Switches off error dialogs, makes the signals that end the run remove
/// what it has not finished, and readies standard output. Returns the
/// argument list.
std::vector<std::string> Start(int argc, char** argv);

/// Absolute, cleaned form of `path`, resolved against the working
/// directory; on failure returns false with the system's error.
bool ResolvePath(const std::string& path, std::string& full, std::error_code& err);

}  // namespace lexiweave::sys

// What each platform provides underneath the file operations and start-up.
// Full paths arrive as built; the platform adds its own long form itself.
// Every failure fills `f.op` and `f.code` (or `f.reason`); the caller has set
// `f.path`, which a step replaces only to name another path.
#pragma once

#include <chrono>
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
  /// What the listing says it is; kUnknown where it does not, and for the
  /// file standard output writes to, which only an open tells for sure.
  EntryKind kind = EntryKind::kUnknown;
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
/// sharing it with every other program; `kind` is what the listing said of
/// it. Only a regular file is a table: anything else fails at "open" with
/// the reason "not a regular file", without a byte read, and where the
/// listing did not say, the open that learns it cannot block and opens no
/// device. A directory opens (and fails at its first read), as the
/// system's own read would say. The file is never left non-blocking for
/// its reads. `console` tells whether it is the file that standard output
/// writes to. On Linux, a link in a folder that others may write is
/// followed only when the runner or root owns it; Windows follows links as
/// the system does.
bool OpenTable(const File& dir, const std::string& full, std::string_view name, EntryKind kind,
               File& file, bool& console, Failure& f);

#ifndef _WIN32
/// Whether the file of device `dev` and number `ino` is the one standard
/// output wrote to when the run began.
bool IsConsoleFile(std::uint64_t dev, std::uint64_t ino);
#endif

/// A ring that fetches up to `depth` tables at a time (io_uring on Linux);
/// nothing where the system offers none, and then threads fetch them.
std::unique_ptr<Fetcher> NewRing(unsigned depth);

/// Descriptors the process may still open besides those it holds, as far
/// as the system limits them: the window never holds more.
std::size_t SpareDescriptors();

/// The cores the process may run on: on Linux those its affinity leaves
/// it (`taskset`, a container's cpuset), not every core online; at least 1.
unsigned Cores();

/// Whether an open kept its thread waiting on the storage: timed from Start
/// to Waited, and on Linux only when the thread slept meanwhile, so that a
/// thread that waited for a core (a busy machine) does not count.
class OpenTimer {
 public:
  void Start();
  bool Waited() const;

 private:
  std::chrono::steady_clock::time_point start_;
  long sleeps_ = 0;
};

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

/// A folder of the operating system's own: no folder of tables, and no
/// place for a merge's output.
struct SystemFolder {
  std::string path;       ///< its absolute path
  std::string_view what;  ///< what it is, in a sentence ("the Windows folder")
};

/// On Windows the Windows folder and the system folder (those a script
/// started from a share, or an elevated console, begins in); none elsewhere.
std::vector<SystemFolder> SystemFolders();

/// Absolute, cleaned form of `path`, resolved against the working
/// directory; on failure returns false with the system's error.
bool ResolvePath(const std::string& path, std::string& full, std::error_code& err);

}  // namespace lexiweave::sys

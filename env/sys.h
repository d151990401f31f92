// What each platform provides underneath the file operations and start-up.
// Full paths arrive as built; the platform adds its own long form itself.
// Every failure fills `f.op` and `f.reason`; the caller has set `f.path`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "env/log.h"

namespace lexiweave::sys {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

/// Every entry of one directory but "." and "..", all or nothing: any error
/// of the enumeration, from the open to the last entry, fails it ("list").
bool ListDir(const std::string& full, std::vector<DirEntry>& out, Failure& f);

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

/// Opens a table for reading, sharing it with every other program. Only a
/// regular file is a table: anything else fails at "open" with the reason
/// "not a regular file", without a byte read. A directory opens (and fails
/// at its first read), as the system's own read would say.
bool OpenTable(const std::string& full, File& file, Failure& f);

/// Reads up to `n` bytes; `got` is 0 at the end of the file only ("read").
bool Read(File& file, char* buf, std::size_t n, std::size_t& got, Failure& f);

/// The output while it is written: a temporary file beside the target, or
/// the target itself when that is a device or a FIFO (which cannot be
/// replaced by a file). Dropping an unfinished one removes its temporary file.
struct Output;
struct OutputCloser {
  void operator()(Output* out) const;
};
using OutputPtr = std::unique_ptr<Output, OutputCloser>;

/// Checks that `full` could be written (a directory, a read-only file, a
/// file held without sharing, a missing folder all fail here, "open"), and
/// opens what is written instead. The target is left as it is.
OutputPtr OpenOutput(const std::string& full, Failure& f);

/// Appends all of `data` ("write"), and starts writeback as the file grows.
bool Write(Output& out, std::string_view data, Failure& f);

/// Moves the write position back to `size` bytes from the start (never
/// forward), so that what follows replaces what was written behind it.
bool Rewind(Output& out, std::uint64_t size, Failure& f);

/// Cuts the file at the write position, makes it durable ("flush"), closes
/// it ("close"), and moves it over the target in one step ("rename"); on
/// failure the temporary file is removed and the target stays as it was.
bool Finish(OutputPtr out, Failure& f);

/// Switches off error dialogs, signals that would end the run, and readies
/// standard output. Returns the argument list.
std::vector<std::string> Start(int argc, char** argv);

/// Absolute, cleaned form of `path`, resolved against the working
/// directory; on failure returns false with the system's reason.
bool ResolvePath(const std::string& path, std::string& full, std::string& reason);

}  // namespace lexiweave::sys

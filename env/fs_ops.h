// The three ways the merge touches the disk. Each takes a path relative to
// the base directory and builds its full path by plain concatenation on it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env/text.h"

namespace lexiweave {

/// The base directory followed by exactly one "/": set once by start-up.
extern std::string NowDir;

/// Names in `NowDir + path`, sorted by their bytes, without names that begin
/// with "."; `types` 0 takes every entry, 1 the non-directories, 2 the
/// directories, anything else none. A symbolic link (or junction) is never a
/// directory. Any failure gives the empty list and prints nothing.
std::vector<std::string> ReadDir(std::string_view path, std::int64_t types);

/// Appends the whole content of `NowDir + path + "/" + fileName` to `str`.
/// On failure prints one "读文件异常:" line, leaves `str` as it was and
/// returns false.
bool ReadFile(std::string_view path, std::string_view fileName, Text& str);

/// Replaces `NowDir + path + "/" + fileName` with `data` as a whole: the old
/// file stays untouched until the new one is complete. On failure prints one
/// "写文件异常:" line naming the failed step and returns false.
bool WriteFile(std::string_view path, std::string_view fileName, std::string_view data);

/// The operations above as one replaceable set, so that the merge can run
/// against a file system in memory.
class Disk {
 public:
  virtual std::vector<std::string> ReadDir(std::string_view path, std::int64_t types) = 0;
  virtual bool ReadFile(std::string_view path, std::string_view fileName, Text& str) = 0;
  virtual bool WriteFile(std::string_view path, std::string_view fileName,
                         std::string_view data) = 0;

 protected:
  ~Disk() = default;
};

/// The real disk, through the functions above.
Disk& RealDisk();

}  // namespace lexiweave

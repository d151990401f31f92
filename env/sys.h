// What each platform provides underneath the file operations and start-up.
// Full paths arrive as built; the platform adds its long-path form itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "env/log.h"

namespace lexiweave::sys {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

/// Every entry of one directory but "." and "..", or false: all or nothing.
bool ListDir(const std::string& full, std::vector<DirEntry>& out);

/// Appends the file's bytes to `str`; on failure fills `f.op` and `f.reason`
/// and may leave part of the file behind, which the caller cuts off.
bool ReadWhole(const std::string& full, std::string& str, Failure& f);

/// Writes `data` to a new file beside `full` and moves it over `full` in
/// one step; on failure removes it again and fills `f.op` and `f.reason`.
bool ReplaceWhole(const std::string& full, std::string_view data, Failure& f);

/// Switches off error dialogs, signals that would end the run, and readies
/// standard output. Returns the argument list.
std::vector<std::string> Start(int argc, char** argv);

/// Absolute, cleaned form of `path`, resolved against the working
/// directory; on failure returns false with the system's reason.
bool ResolvePath(const std::string& path, std::string& full, std::string& reason);

}  // namespace lexiweave::sys

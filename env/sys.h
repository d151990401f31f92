// What each platform provides underneath the file operations and start-up.
// Full paths arrive as built; the platform adds its long-path form itself.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "env/log.h"

namespace lexiweave {
class Text;
}  // namespace lexiweave

namespace lexiweave::sys {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

/// Every entry of one directory but "." and "..", or false: all or nothing.
bool ListDir(const std::string& full, std::vector<DirEntry>& out);

/// Appends the file's bytes to `text`; on failure fills `f.op` and `f.reason`
/// and may leave part of the file behind, which the caller cuts off.
bool ReadWhole(const std::string& full, Text& text, Failure& f);

/// Writes `data` to a new file beside `full` and moves it over `full` in
/// one step; on failure removes it again and fills `f.op` and `f.reason`.
bool ReplaceWhole(const std::string& full, std::string_view data, Failure& f);

/// Address space set aside for one growing text. Only `usable` bytes from
/// `base` may be touched; memory is taken as they are first written.
struct Region {
  char* base = nullptr;
  std::size_t reserved = 0;
  std::size_t usable = 0;
};

/// Sets aside at least `size` bytes of address space, none usable yet.
bool ReserveRegion(std::size_t size, Region& r);
/// Makes the first `usable` bytes usable (`usable` up to `r.reserved`, a
/// multiple of 2 MiB or the whole region); false when memory runs out.
bool ExtendRegion(Region& r, std::size_t usable);
/// Gives the space back; `r` is empty afterwards.
void ReleaseRegion(Region& r);

/// Switches off error dialogs, signals that would end the run, and readies
/// standard output. Returns the argument list.
std::vector<std::string> Start(int argc, char** argv);

/// Absolute, cleaned form of `path`, resolved against the working
/// directory; on failure returns false with the system's reason.
bool ResolvePath(const std::string& path, std::string& full, std::string& reason);

}  // namespace lexiweave::sys

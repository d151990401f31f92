// The path cleaners: what their contracts promise about the shape of the
// result, and that cleaning a cleaned path changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env/paths.h"
#include "tests/fuzz/check.h"

namespace {

using lexiweave::CleanSlashPath;
using lexiweave::CleanWindowsPath;
using lexiweave::WindowsExtendedPath;
using lexiweave::WindowsVolumeLength;

std::vector<std::string_view> Elements(std::string_view path, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(sep, start);
    out.push_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return out;
    start = end + 1;
  }
}

// No empty or "." element, ".." only at the front and never behind a root.
// `elems` is what follows the root separator, if any.
void CheckElements(std::string_view elems, char sep, bool rooted) {
  if (elems.empty()) return;
  bool frontDots = !rooted;
  for (const std::string_view e : Elements(elems, sep)) {
    FUZZ_CHECK(!e.empty() && e != ".");
    if (e != "..") frontDots = false;
    FUZZ_CHECK(e != ".." || frontDots);
  }
}

// The same for `rest`, what follows the volume, if any.
void CheckCleanElements(std::string_view rest, char sep) {
  if (rest == "." || rest.empty()) return;
  const bool rooted = rest[0] == sep;
  if (rooted) rest.remove_prefix(1);
  CheckElements(rest, sep, rooted);
}

std::string Backslashed(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

void CheckSlash(std::string_view in) {
  const std::string out = CleanSlashPath(in);
  FUZZ_CHECK(!out.empty());
  FUZZ_CHECK((out[0] == '/') == (!in.empty() && in[0] == '/'));
  FUZZ_CHECK(out == "/" || out.back() != '/');
  CheckCleanElements(out, '/');
  FUZZ_CHECK(CleanSlashPath(out) == out);
}

bool IsWinSep(char c) { return c == '/' || c == '\\'; }

// Whether a volume of `vol` bytes at the front of `path` is followed by a
// root separator.
bool RootedAt(std::string_view path, std::size_t vol) {
  return vol < path.size() && IsWinSep(path[vol]);
}

void CheckSlashWindows(std::string_view in) {
  const auto style = lexiweave::PathStyle::kWindows;
  const std::string out = CleanSlashPath(in, style);
  FUZZ_CHECK(!out.empty());
  // The volume stays as written, and so does a root behind it.
  const std::size_t vol = WindowsVolumeLength(in);
  const bool rooted = RootedAt(in, vol);
  FUZZ_CHECK(WindowsVolumeLength(out) == vol);
  FUZZ_CHECK(out.compare(0, vol, in, 0, vol) == 0);
  FUZZ_CHECK(RootedAt(out, vol) == rooted);
  const std::size_t head = vol + (rooted ? 1 : 0);
  FUZZ_CHECK(out.compare(0, head, in, 0, head) == 0);
  std::string_view elems = std::string_view(out).substr(head);
  if (head == 0 && elems == ".") elems = {};
  FUZZ_CHECK(elems.empty() || elems.back() != '/');
  // The one "." kept: in front of an element that would read as a volume
  // or a root without it.
  if (elems.rfind("./", 0) == 0) {
    const std::string bare = out.substr(0, head) + std::string(elems.substr(2));
    FUZZ_CHECK(WindowsVolumeLength(bare) != vol || RootedAt(bare, vol) != rooted);
    elems.remove_prefix(2);
  }
  // Hence ".." never climbs above a rooted volume.
  CheckElements(elems, '/', rooted);
  FUZZ_CHECK(CleanSlashPath(out, style) == out);
}

void CheckWindows(std::string_view in) {
  const std::size_t vol = WindowsVolumeLength(in);
  FUZZ_CHECK(vol <= in.size());
  const std::string out = CleanWindowsPath(in);
  FUZZ_CHECK(out.find('/') == std::string::npos);
  // The volume stays what it was: a relative path must not turn into one
  // on a drive, nor the other way round.
  const std::size_t outVol = WindowsVolumeLength(out);
  FUZZ_CHECK(out.substr(0, outVol) == Backslashed(in.substr(0, vol)));
  std::string_view rest = std::string_view(out).substr(outVol);
  // The one "." kept: in front of an element that would read as a drive.
  const auto drive = [](std::string_view e) {
    return e.size() >= 2 && e[1] == ':' && ((e[0] | 0x20) >= 'a' && (e[0] | 0x20) <= 'z');
  };
  if (rest.rfind(".\\", 0) == 0 && drive(rest.substr(2))) rest.remove_prefix(2);
  CheckCleanElements(rest, '\\');
  FUZZ_CHECK(CleanWindowsPath(out) == out);
}

void CheckExtended(std::string_view in) {
  const std::string out = WindowsExtendedPath(in);
  // Every absolute path goes to the system in the long form; only a bare
  // device prefix ("\\.") is none.
  const std::size_t vol = WindowsVolumeLength(in);
  const bool barePrefix = vol == 3 && (in[2] == '.' || in[2] == '?');
  if ((vol == 2 && RootedAt(in, 2)) || (vol >= 3 && !barePrefix)) {
    FUZZ_CHECK(out.rfind(R"(\\?\)", 0) == 0);
  }
  if (out != in) {
    // The system takes this form literally: no "/" and no "." or ".."
    // behind the volume are left for it to resolve.
    FUZZ_CHECK(out.rfind(R"(\\?\)", 0) == 0);
    FUZZ_CHECK(out.find('/') == std::string::npos);
    const std::string_view rest = std::string_view(out).substr(WindowsVolumeLength(out));
    for (const std::string_view e : Elements(rest, '\\')) FUZZ_CHECK(e != "." && e != "..");
  }
  FUZZ_CHECK(WindowsExtendedPath(out) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckSlash(input);
  CheckSlashWindows(input);
  CheckWindows(input);
  CheckExtended(input);
  return 0;
}

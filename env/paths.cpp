#include "env/paths.h"

#include <algorithm>
#include <vector>

namespace lexiweave {
namespace {

bool IsSlash(char c) { return c == '/'; }
bool IsWinSep(char c) { return c == '/' || c == '\\'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Appends the elements of `rest` to `out`, joined by `sep`: drops empty and
// "." elements, and lets ".." eat the element before it, or vanish when
// `rooted`, or else stay in front.
template <class IsSep>
void AppendCleanElements(std::string_view rest, IsSep isSep, char sep, bool rooted,
                         std::string& out) {
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !isSep(rest[j])) ++j;
    const std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += sep;
    out += parts[k];
  }
}

// Cleans the part of a path behind its volume. `rooted` says whether it
// begins with a separator; the result begins with `sep` exactly then.
template <class IsSep>
std::string CleanElements(std::string_view rest, IsSep isSep, char sep) {
  const bool rooted = !rest.empty() && isSep(rest[0]);
  std::string out;
  if (rooted) out += sep;
  AppendCleanElements(rest, isSep, sep, rooted, out);
  if (out.empty()) out.push_back('.');
  return out;
}

// Length of "\\server\share" style prefixes: up to the separator that
// follows the second element behind `start`, or the whole path.
std::size_t UncLength(std::string_view path, std::size_t start) {
  int seps = 0;
  for (std::size_t i = start; i < path.size(); ++i) {
    if (IsWinSep(path[i]) && ++seps == 2) return i;
  }
  return path.size();
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view SlashDirPart(std::string_view path) {
  const std::size_t cut = path.rfind('/');
  return cut == std::string_view::npos ? std::string_view() : path.substr(0, cut + 1);
}

std::string CleanSlashPath(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return CleanElements(path, IsSlash, '/');
  const std::size_t vol = WindowsVolumeLength(path);
  const bool rooted = vol < path.size() && IsWinSep(path[vol]);
  const std::size_t head = vol + (rooted ? 1 : 0);
  std::string out(path.substr(0, head));
  AppendCleanElements(path.substr(head), IsSlash, '/', rooted, out);
  if (out.empty()) return ".";
  // For the system a backslash separates as well, and a ":" makes a drive:
  // once the elements before it are gone, the first one left may read as a
  // root ("\x") or a volume ("Q:", "\\srv\sh"). A "." in front keeps it an element.
  const bool nowRooted = vol < out.size() && IsWinSep(out[vol]);
  if (WindowsVolumeLength(out) != vol || nowRooted != rooted) out.insert(head, "./");
  return out;
}

std::size_t WindowsVolumeLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && IsLetter(path[0])) return 2;
  if (path.size() < 2 || !IsWinSep(path[0]) || !IsWinSep(path[1])) return 0;
  if (path.size() >= 3 && (path[2] == '.' || path[2] == '?') &&
      (path.size() == 3 || IsWinSep(path[3]))) {
    // Device paths: \\?\C:, \\.\PIPE, and \\?\UNC\server\share.
    if (path.size() >= 8 && StartsWithFold(path.substr(4), "UNC") && IsWinSep(path[7])) {
      return UncLength(path, 8);
    }
    // A bare "\\." or "\\?" is all prefix.
    std::size_t i = std::min<std::size_t>(4, path.size());
    while (i < path.size() && !IsWinSep(path[i])) ++i;
    return i;
  }
  return UncLength(path, 2);
}

std::string CleanWindowsPath(std::string_view path) {
  const std::size_t vol = WindowsVolumeLength(path);
  std::string out(path.substr(0, vol));
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  const std::string_view rest = path.substr(vol);
  std::string cleaned = CleanElements(rest, IsWinSep, '\\');
  // "C:" + "." would read as "C:."; a bare volume stays bare.
  if (vol > 0 && rest.empty()) return out;
  // A relative path whose ".." ate its way to an element such as "Q:" must
  // not turn into a path on drive Q.
  if (vol == 0 && cleaned.size() >= 2 && cleaned[1] == ':' && IsLetter(cleaned[0])) {
    cleaned.insert(0, ".\\");
  }
  return out + cleaned;
}

std::string WindowsExtendedPath(std::string_view path) {
  const std::size_t vol = WindowsVolumeLength(path);
  if (vol == 0) return std::string(path);
  if (vol == 2) {
    if (path.size() < 3 || !IsWinSep(path[2])) return std::string(path);  // "C:rel"
    std::string out = "\\\\?\\";
    out += CleanWindowsPath(path);
    return out;
  }
  std::string out = CleanWindowsPath(path);
  if ((path[2] == '?' || path[2] == '.') && (path.size() == 3 || IsWinSep(path[3]))) {
    // "\\.\" names the same things as "\\?\", but the system still
    // normalizes what follows it: trims trailing dots and blanks, say.
    if (out.size() < 4) return std::string(path);  // a bare "\\." names nothing
    out[2] = '?';
    return out;
  }
  // \\server\share\x -> \\?\UNC\server\share\x
  out.replace(0, 1, "\\\\?\\UNC");
  return out;
}

namespace {

// A path as SameWindowsFolder compares it.
std::string ComparedForm(std::string_view path) {
  std::string out = CleanWindowsPath(path);
  if (out.rfind("\\\\?\\", 0) == 0 && out.size() >= 6 && out[5] == ':' && IsLetter(out[4])) {
    out.erase(0, 4);
  }
  if (out.size() == 2 && out[1] == ':') out += '\\';
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace

bool SameWindowsFolder(std::string_view a, std::string_view b) {
  return ComparedForm(a) == ComparedForm(b);
}

std::string FolderPart(std::string_view path, PathStyle style) {
  const auto isSep = [style](char c) { return c == '/' || (style == PathStyle::kWindows && c == '\\'); };
  std::size_t end = path.size();
  while (end > 0 && !isSep(path[end - 1])) --end;
  if (end == 0) return "./";
  while (end > 1 && isSep(path[end - 2])) --end;
  return std::string(path.substr(0, end));
}

namespace {
constexpr std::string_view kTempStart = ".lexiweave-";
constexpr std::string_view kTempEnd = ".tmp";
constexpr std::size_t kTempDigits = 12;
constexpr std::string_view kHexDigits = "0123456789abcdef";
}  // namespace

std::string TempName(std::uint64_t bits) {
  std::string name(kTempStart);
  for (std::size_t i = kTempDigits; i-- > 0;) name += kHexDigits[(bits >> (4 * i)) & 0xF];
  name += kTempEnd;
  return name;
}

bool IsTempName(std::string_view name) {
  if (name.size() != kTempStart.size() + kTempDigits + kTempEnd.size() ||
      name.substr(0, kTempStart.size()) != kTempStart ||
      name.substr(name.size() - kTempEnd.size()) != kTempEnd) {
    return false;
  }
  const std::string_view digits = name.substr(kTempStart.size(), kTempDigits);
  return digits.find_first_not_of(kHexDigits) == std::string_view::npos;
}

}  // namespace lexiweave

// Lexical path handling for both path styles. Pure, so the Windows rules are
// tested on Linux as well.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lexiweave {

/// Everything up to and including the last "/", or "" when there is none.
/// A backslash is an ordinary character here.
std::string_view SlashDirPart(std::string_view path);

/// Whose rules say where a path begins.
enum class PathStyle {
  kPosix,    ///< only a leading "/" is a root
  kWindows,  ///< a leading volume ("D:", "//server/share", "\\?\D:") comes first
};

/// Cleans a path with "/" as the only separator between elements: drops
/// empty and "." elements, lets ".." eat the element before it (or vanish
/// at the root), keeps a leading "/", never ends in "/" unless it is the
/// root, and turns "" into ".".
/// In the Windows style a leading volume stays as it is written, and so
/// does the separator right behind it ("/" or a backslash, also at the very
/// start), which is its root: ".." never climbs above it or removes it
/// ("D:/.." is "D:/"; "D:x/../.." stays relative to drive D, "D:.."). A
/// cleaned path never gains a volume or a root it did not have: "." stays
/// in front of an element that would read as one ("a/../Q:" is "./Q:").
std::string CleanSlashPath(std::string_view path, PathStyle style = PathStyle::kPosix);

/// Length of the volume prefix of a Windows path: "C:", "\\server\share",
/// "\\?\C:", "\\?\UNC\server\share"; 0 when there is none.
std::size_t WindowsVolumeLength(std::string_view path);

/// Cleans a Windows path: the volume prefix stays as it is (but for its
/// separators, which become backslashes), "/" and "\" both separate, every
/// separator comes out as "\", and a root keeps its trailing backslash.
std::string CleanWindowsPath(std::string_view path);

/// The extended-length form ("\\?\C:\..." or "\\?\UNC\server\share\...") of
/// an absolute Windows path, cleaned first because the system resolves no
/// ".", ".." or "/" in that form. A path already in a device form ("\\?\",
/// "\\.\") is cleaned and gets the "\\?\" prefix as well. A relative or
/// drive-relative ("C:x") path is returned unchanged.
std::string WindowsExtendedPath(std::string_view path);

/// Whether the absolute Windows paths `a` and `b` name the same folder as
/// the system compares names: "/" or a backslash, a trailing separator, an
/// extended-length "\\?\" prefix and the case of ASCII letters make no
/// difference, and a bare drive ("C:") is its root. Links and other names
/// of the same folder (a subst drive, a share) are not seen through.
bool SameWindowsFolder(std::string_view a, std::string_view b);

/// The folder part of `path`, up to its last separator ("/", and in the
/// Windows style "\\" too), with a run of separators there kept as one:
/// "/a//b.csv" gives "/a/", "b.csv" gives "./".
std::string FolderPart(std::string_view path, PathStyle style);

/// The name of a temporary file that will replace an output: hidden by its
/// leading ".", so that no walk reads it, and short whatever the output is
/// called; the low 48 of `bits` tell one from another.
std::string TempName(std::uint64_t bits);

/// Whether `name` is one that TempName gives.
bool IsTempName(std::string_view name);

}  // namespace lexiweave

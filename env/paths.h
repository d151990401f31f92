// Lexical path handling for both path styles. Pure, so the Windows rules are
// tested on Linux as well.
#pragma once

#include <string>
#include <string_view>

namespace lexiweave {

/// Everything up to and including the last "/", or "" when there is none.
/// A backslash is an ordinary character here.
std::string_view SlashDirPart(std::string_view path);

/// Cleans a path with "/" as the only separator: drops empty and "."
/// elements, lets ".." eat the element before it (or vanish at the root),
/// keeps a leading "/", never ends in "/" unless it is "/", and turns ""
/// into ".".
std::string CleanSlashPath(std::string_view path);

/// Length of the volume prefix of a Windows path: "C:", "\\server\share",
/// "\\?\C:", "\\?\UNC\server\share"; 0 when there is none.
std::size_t WindowsVolumeLength(std::string_view path);

/// Cleans a Windows path: the volume prefix stays as it is (but for its
/// separators, which become backslashes), "/" and "\" both separate, every
/// separator comes out as "\", and a root keeps its trailing backslash.
std::string CleanWindowsPath(std::string_view path);

/// The extended-length form ("\\?\C:\..." or "\\?\UNC\server\share\...") of
/// an absolute Windows path, cleaned first because the system no longer
/// resolves ".", ".." and "/" in that form. Returns the path unchanged when
/// it is relative or already in a device form.
std::string WindowsExtendedPath(std::string_view path);

}  // namespace lexiweave

// Small helpers shared by the Windows files: strings at the Win32 boundary
// and the system's error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "env/utf.h"

namespace lexiweave::win {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Win32 wide strings are UTF-16");

inline const wchar_t* W(const std::u16string& s) {
  return reinterpret_cast<const wchar_t*>(s.c_str());
}

inline std::string Narrow(const wchar_t* s, std::size_t n) {
  return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(s), n));
}

/// The UTF-16 name the system gets for a full path as built: its cleaned
/// extended-length form, whatever its length.
std::u16string SysPath(std::string_view full);

/// From now on Ctrl+C, Ctrl+Break or the console closing end the process
/// with `status`, not with STATUS_CONTROL_C_EXIT: the run is over, and
/// `status` is its own.
void EndEventsWith(DWORD status);

/// The system's text for an error code: US English, else the default
/// language, line ends trimmed; "winapi error #N" when it has none.
std::string Reason(DWORD code);

}  // namespace lexiweave::win

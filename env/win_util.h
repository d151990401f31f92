// Small helpers shared by the Windows files: strings at the Win32 boundary,
// owned handles and the system's error texts.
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

/// The system's text for an error code: US English, else the default
/// language, line ends trimmed; "winapi error #N" when it has none.
std::string Reason(DWORD code);

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (ok()) ::CloseHandle(h_);
  }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  /// Closes now; the system's error code when the close failed, else 0.
  DWORD Close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return ::CloseHandle(h) ? 0 : ::GetLastError();
  }

 private:
  HANDLE h_;
};

}  // namespace lexiweave::win

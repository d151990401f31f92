#include <algorithm>
#include <cstdint>

#include "env/cmdline.h"
#include "env/paths.h"
#include "env/sys.h"
#include "env/text.h"
#include "env/win_util.h"

// Declared here: mingw-w64's werapi.h does not compile on its own.
extern "C" {
HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
HRESULT WINAPI WerSetFlags(DWORD flags);
}

namespace lexiweave {
namespace win {

std::u16string SysPath(std::string_view full) {
  // 248 is where directory paths stop working in the short form; bytes are
  // never fewer than UTF-16 units, so counting bytes errs on the safe side.
  constexpr std::size_t kLongPath = 248;
  if (full.size() >= kLongPath) return Utf8ToUtf16(WindowsExtendedPath(full));
  return Utf8ToUtf16(full);
}

std::string Reason(DWORD code) {
  constexpr DWORD kFlags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(kFlags, nullptr, code, 0x0409, reinterpret_cast<LPWSTR>(&buf), 0,
                             nullptr);
  if (n == 0) {
    n = ::FormatMessageW(kFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  if (n == 0 || buf == nullptr) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  std::string text = Narrow(buf, n);
  ::LocalFree(buf);
  return text;
}

}  // namespace win

namespace sys {
namespace {

using win::Handle;
using win::SysPath;
using win::W;

bool Fail(Failure& f, std::string_view op, DWORD code) {
  f.op = op;
  f.reason = win::Reason(code);
  return false;
}

bool IsDirectory(const std::u16string& path) {
  const DWORD a = ::GetFileAttributesW(W(path));
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool IsReparsePoint(const std::u16string& path) {
  const DWORD a = ::GetFileAttributesW(W(path));
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The path of the file an open handle refers to, after every link. Some
// network file systems answer only for the name as opened.
bool FinalPath(HANDLE h, std::string& out) {
  for (const DWORD kind : {FILE_NAME_NORMALIZED, FILE_NAME_OPENED}) {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
      const DWORD n = ::GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                                  kind | VOLUME_NAME_DOS);
      if (n == 0) break;
      if (n < buf.size()) {
        out = win::Narrow(buf.data(), n);
        return true;
      }
      buf.resize(n);
    }
  }
  return false;
}

// Where the replacement goes. `created`: the file was made through a link
// that led nowhere yet, and goes again if the replacement fails.
struct Target {
  std::string path;
  std::u16string wpath;
  DWORD keep = 0;  // hidden and system bits the replacement carries on
  bool created = false;
};

// Moves `t` from a link to the file the open handle `h` reached through it.
bool FollowLink(HANDLE h, Target& t, Failure& f) {
  std::string final;
  if (!FinalPath(h, final)) {
    const DWORD err = ::GetLastError();
    if (t.created) {
      FILE_DISPOSITION_INFO gone = {TRUE};
      ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
    }
    return Fail(f, "open", err);
  }
  t.path = final;
  t.wpath = SysPath(final);
  return true;
}

// Opens the output the way an in-place write would, without truncating it,
// so that a file nobody may write is refused before anything changes.
bool ProbeTarget(const std::string& full, Target& t, Failure& f) {
  t.path = full;
  t.wpath = SysPath(full);
  Handle probe(::CreateFileW(W(t.wpath), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!probe.ok()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED && IsDirectory(t.wpath)) {
      f.op = "open";
      f.reason = "is a directory";
      return false;
    }
    if (err != ERROR_FILE_NOT_FOUND) return Fail(f, "open", err);
    if (!IsReparsePoint(t.wpath)) return true;  // a new file
    // A link to a file that is not there yet: make that file, as an
    // in-place write would, and replace it like any other.
    Handle made(::CreateFileW(W(t.wpath), GENERIC_WRITE | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!made.ok()) return Fail(f, "open", ::GetLastError());
    t.created = true;
    return FollowLink(made.get(), t, f);
  }
  // Replace the file a link leads to, and keep the link.
  if (IsReparsePoint(t.wpath) && !FollowLink(probe.get(), t, f)) return false;
  const DWORD attrs = ::GetFileAttributesW(W(t.wpath));
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    t.keep = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
  }
  return true;
}

// Virus scanners and indexers open fresh files for a moment; a replacing
// rename that meets one of them succeeds a little later.
bool IsPassingLock(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
         code == ERROR_LOCK_VIOLATION;
}

std::string ModulePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::string();
    if (n < buf.size()) return win::Narrow(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

bool ListDir(const std::string& full, std::vector<DirEntry>& out) {
  Handle dir(::CreateFileW(W(SysPath(full)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.ok()) return false;
  // 64 KiB takes several hundred entries per call.
  std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));
  const DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  while (true) {
    if (!::GetFileInformationByHandleEx(dir.get(), cls, buf.data(), bytes)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      // A drive root has no "." entry; empty, it answers "not found" at once.
      if (err == ERROR_FILE_NOT_FOUND && cls == FileFullDirectoryRestartInfo) break;
      out.clear();
      return false;
    }
    cls = FileFullDirectoryInfo;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    while (true) {
      const auto* e = reinterpret_cast<const FILE_FULL_DIR_INFO*>(p);
      const std::u16string_view name(reinterpret_cast<const char16_t*>(e->FileName),
                                     e->FileNameLength / sizeof(wchar_t));
      if (name != u"." && name != u"..") {
        bool isDir = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // For a reparse point the EA size field carries the reparse tag.
        if (isDir && (e->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
            (e->EaSize == IO_REPARSE_TAG_SYMLINK || e->EaSize == IO_REPARSE_TAG_MOUNT_POINT)) {
          isDir = false;
        }
        out.push_back({Utf16ToUtf8(name), isDir});
      }
      if (e->NextEntryOffset == 0) break;
      p += e->NextEntryOffset;
    }
  }
  return true;
}

bool ReadWhole(const std::string& full, Text& text, Failure& f) {
  // Backup semantics let a directory open, so that it fails in the read.
  Handle h(::CreateFileW(W(SysPath(full)), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.ok()) return Fail(f, "open", ::GetLastError());
  LARGE_INTEGER size;
  const bool known = ::GetFileSizeEx(h.get(), &size) && size.QuadPart >= 0;
  // One unit more than the size, so that one call reads it all and sees its end.
  constexpr std::size_t kReadStep = 64 * 1024;
  if (!text.Reserve(known ? static_cast<std::size_t>(size.QuadPart) + 1 : kReadStep)) {
    return Fail(f, "read", ERROR_NOT_ENOUGH_MEMORY);
  }
  while (true) {
    if (text.room() == 0 && !text.Reserve(kReadStep)) return Fail(f, "read", ERROR_NOT_ENOUGH_MEMORY);
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(text.room(), 1u << 30));
    DWORD k = 0;
    if (!::ReadFile(h.get(), text.end(), ask, &k, nullptr)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) break;
      return Fail(f, "read", err);
    }
    text.SetSize(text.size() + k);
    // A disk file reads short only at its end.
    if (k == 0 || (known && k < ask)) break;
  }
  return true;
}

bool ReserveRegion(std::size_t size, Region& r) {
  void* p = ::VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
  if (p == nullptr) return false;
  MEMORY_BASIC_INFORMATION info;
  r.base = static_cast<char*>(p);
  r.reserved = ::VirtualQuery(p, &info, sizeof info) != 0 ? info.RegionSize : size;
  r.usable = 0;
  return true;
}

bool ExtendRegion(Region& r, std::size_t usable) {
  if (usable <= r.usable) return true;
  if (::VirtualAlloc(r.base + r.usable, usable - r.usable, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
    return false;
  }
  r.usable = usable;
  return true;
}

void ReleaseRegion(Region& r) {
  if (r.base != nullptr) ::VirtualFree(r.base, 0, MEM_RELEASE);
  r = Region{};
}

bool ReplaceWhole(const std::string& full, std::string_view data, Failure& f) {
  Target t;
  if (!ProbeTarget(full, t, f)) return false;
  const std::string& target = t.path;
  const std::u16string& wtarget = t.wpath;
  // What is left of a failed attempt: the temporary file, and a file made
  // through a link.
  const auto undo = [&](const std::u16string& tmp) {
    if (!tmp.empty()) ::DeleteFileW(W(tmp));
    if (t.created) ::DeleteFileW(W(wtarget));
  };

  std::u16string wtmp;
  HANDLE raw = INVALID_HANDLE_VALUE;
  DWORD err = 0;
  const DWORD pid = ::GetCurrentProcessId();
  // Named after the process, so that runs side by side never meet; a name
  // left by a killed run of the same number is passed over.
  for (int attempt = 0; attempt < 100 && raw == INVALID_HANDLE_VALUE; ++attempt) {
    const std::string tmp =
        target + "." + std::to_string(pid) + "-" + std::to_string(attempt) + ".tmp";
    wtmp = SysPath(tmp);
    raw = ::CreateFileW(W(wtmp), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                        nullptr);
    if (raw == INVALID_HANDLE_VALUE) {
      err = ::GetLastError();
      if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
    }
  }
  if (raw == INVALID_HANDLE_VALUE) {
    undo(u"");
    return Fail(f, "open", err);
  }
  Handle out(raw);

  std::size_t done = 0;
  while (done < data.size()) {
    // Bounded pieces: a single huge write fails on some network shares.
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 64u << 20));
    DWORD k = 0;
    const BOOL ok = ::WriteFile(out.get(), data.data() + done, ask, &k, nullptr);
    if (!ok || k == 0) {
      err = ok ? ERROR_WRITE_FAULT : ::GetLastError();
      out.Close();
      undo(wtmp);
      return Fail(f, "write", err);
    }
    done += k;
  }
  if ((err = out.Close()) != 0) {
    undo(wtmp);
    return Fail(f, "close", err);
  }
  if (t.keep != 0) ::SetFileAttributesW(W(wtmp), t.keep);
  for (int attempt = 0;; ++attempt) {
    if (::MoveFileExW(W(wtmp), W(wtarget), MOVEFILE_REPLACE_EXISTING)) return true;
    err = ::GetLastError();
    if (!IsPassingLock(err) || attempt == 10) break;
    ::Sleep(20u * (attempt + 1));  // about a second in all
  }
  undo(wtmp);
  return Fail(f, "rename", err);
}

std::vector<std::string> Start(int, char**) {
  // A missing disk or a crash must not wait on a dialog nobody sees.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  DWORD flags = 0;
  if (FAILED(::WerGetFlags(::GetCurrentProcess(), &flags))) flags = 0;
  constexpr DWORD kWerFaultReportingNoUi = 0x20;  // WER_FAULT_REPORTING_NO_UI
  ::WerSetFlags(flags | kWerFaultReportingNoUi);
  StartConsole();
  const wchar_t* line = ::GetCommandLineW();
  const std::string text = line != nullptr ? win::Narrow(line, ::wcslen(line)) : std::string();
  if (text.empty()) return {ModulePath()};
  return SplitCommandLine(text);
}

bool ResolvePath(const std::string& path, std::string& full, std::string& reason) {
  const std::u16string w = Utf8ToUtf16(path);
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n =
        ::GetFullPathNameW(W(w), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      reason = win::Reason(::GetLastError());
      return false;
    }
    if (n < buf.size()) {
      full = CleanWindowsPath(win::Narrow(buf.data(), n));
      return true;
    }
    buf.resize(n);
  }
}

}  // namespace sys
}  // namespace lexiweave

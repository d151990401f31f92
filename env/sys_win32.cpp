#include <algorithm>
#include <cstdint>
#include <string>

#include "env/cmdline.h"
#include "env/paths.h"
#include "env/sys.h"
#include "env/win_util.h"

// Declared here: mingw-w64's werapi.h does not compile on its own.
extern "C" {
HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
HRESULT WINAPI WerSetFlags(DWORD flags);
}

namespace lexiweave {
namespace win {

std::u16string SysPath(std::string_view full) {
  // In the short form the system strips trailing dots and blanks, reads
  // "AUX", "NUL" or "COM1.txt" in any folder as a device, and stops at about
  // 260 units; in the extended form a listed name opens the entry listed.
  return Utf8ToUtf16(WindowsExtendedPath(full));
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

using win::SysPath;
using win::W;

// Everyone else may go on reading, writing, renaming and deleting a file we
// hold: we take nothing from them that we do not need.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte counts of ReadFile and WriteFile are 32 bits; a single huge
// write fails on some network shares besides.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;
constexpr std::size_t kMaxWrite = std::size_t{64} << 20;

bool Fail(Failure& f, std::string_view op, DWORD code) {
  f.op = op;
  f.reason = win::Reason(code);
  return false;
}

bool FailWith(Failure& f, std::string_view op, std::string_view reason) {
  f.op = op;
  f.reason = reason;
  return false;
}

HANDLE H(const File& file) { return reinterpret_cast<HANDLE>(file.get()); }

// INVALID_HANDLE_VALUE is -1 as an integer, which is what File takes for none.
File Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition,
          DWORD flags) {
  return File(reinterpret_cast<std::intptr_t>(
      ::CreateFileW(W(path), access, share, nullptr, disposition, flags, nullptr)));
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

struct Output {
  File file;
  std::u16string target;  // what is replaced: the file a link leads to
  std::u16string temp;    // empty when the target itself is written (a device)
  DWORD keep = 0;         // hidden and system bits the replacement carries on
  bool created = false;   // the target was made through a link that led nowhere
  std::uint64_t pos = 0;
  std::uint64_t end = 0;  // the furthest byte ever written
};

namespace {

// Moves the output's target from a link to the file the open handle `h`
// reached through it.
bool FollowLink(HANDLE h, Output& out, Failure& f) {
  std::string final;
  if (!FinalPath(h, final)) {
    const DWORD err = ::GetLastError();
    if (out.created) {
      // Its name is still the link's: it goes through the handle.
      FILE_DISPOSITION_INFO gone = {TRUE};
      ::SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
      out.created = false;
    }
    return Fail(f, "open", err);
  }
  out.target = SysPath(final);
  return true;
}

}  // namespace

std::uint32_t File::Close() {
  if (h_ == -1) return 0;
  const HANDLE h = reinterpret_cast<HANDLE>(h_);
  h_ = -1;
  return ::CloseHandle(h) ? 0 : ::GetLastError();
}

bool ListDir(const std::string& full, std::vector<DirEntry>& out, Failure& f) {
  const File dir = Open(SysPath(full), GENERIC_READ, kShareAll, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS);
  if (!dir.ok()) return Fail(f, "list", ::GetLastError());
  // 64 KiB takes several hundred entries per call.
  std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));
  const DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  while (true) {
    if (!::GetFileInformationByHandleEx(H(dir), cls, buf.data(), bytes)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      // A drive root has no "." entry; empty, it answers "not found" at once.
      if (err == ERROR_FILE_NOT_FOUND && cls == FileFullDirectoryRestartInfo) break;
      out.clear();
      return Fail(f, "list", err);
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

bool OpenTable(const std::string& full, File& file, Failure& f) {
  // Backup semantics let a directory open, so that it fails in the read.
  file = Open(SysPath(full), GENERIC_READ, kShareAll, OPEN_EXISTING,
              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file.ok()) return Fail(f, "open", ::GetLastError());
  // A serial port may wait forever for its first byte, and NUL or a pipe
  // is no table either; a link may lead to any of them.
  if (::GetFileType(H(file)) != FILE_TYPE_DISK) {
    file.Close();
    return FailWith(f, "open", "not a regular file");
  }
  return true;
}

bool Read(File& file, char* buf, std::size_t n, std::size_t& got, Failure& f) {
  DWORD k = 0;
  if (!::ReadFile(H(file), buf, static_cast<DWORD>(std::min(n, kMaxRead)), &k, nullptr)) {
    const DWORD err = ::GetLastError();
    // How some file systems and every pipe say "the end".
    if (err != ERROR_HANDLE_EOF && err != ERROR_BROKEN_PIPE) return Fail(f, "read", err);
    k = 0;
  }
  got = k;
  return true;
}

void OutputCloser::operator()(Output* out) const {
  if (out == nullptr) return;
  out->file.Close();
  // Unfinished: what it made is all there is to undo.
  if (!out->temp.empty()) ::DeleteFileW(W(out->temp));
  if (out->created) ::DeleteFileW(W(out->target));
  delete out;
}

OutputPtr OpenOutput(const std::string& full, Failure& f) {
  // Every failure here is the open's.
  const auto refuse = [&f](DWORD err) {
    Fail(f, "open", err);
    return OutputPtr();
  };
  OutputPtr out(new Output);
  out->target = SysPath(full);
  // Probe the way an in-place write would open it, without truncating, so
  // that a file nobody may write is refused before anything changes. With
  // delete access, which the final rename needs: a program that holds the
  // file without sharing its deletion refuses us here, not after the work.
  File probe = Open(out->target, GENERIC_WRITE | DELETE, kShareAll, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL);
  if (!probe.ok()) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_ACCESS_DENIED) {
      if (IsDirectory(out->target)) {
        FailWith(f, "open", "is a directory");
        return nullptr;
      }
      // A device may be written without being deletable, and is never deleted.
      File writer = Open(out->target, GENERIC_WRITE, kShareAll, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL);
      if (writer.ok() && ::GetFileType(H(writer)) != FILE_TYPE_DISK) {
        out->file = std::move(writer);
        return out;
      }
      return refuse(err);
    }
    if (err != ERROR_FILE_NOT_FOUND) return refuse(err);
    if (IsReparsePoint(out->target)) {
      // A link to a file that is not there yet: make that file, as an
      // in-place write would, and replace it like any other.
      const File made = Open(out->target, GENERIC_WRITE | DELETE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
      if (!made.ok()) return refuse(::GetLastError());
      out->created = true;
      if (!FollowLink(H(made), *out, f)) return nullptr;
    }
  } else {
    if (::GetFileType(H(probe)) != FILE_TYPE_DISK) {
      // A device or a pipe is written as it is: a file in its place would
      // cut off whoever reads it.
      out->file = std::move(probe);
      return out;
    }
    // Replace the file a link leads to, and keep the link.
    if (IsReparsePoint(out->target) && !FollowLink(H(probe), *out, f)) return nullptr;
    const DWORD attrs = ::GetFileAttributesW(W(out->target));
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      out->keep = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
  }
  probe.Close();

  // Beside the target, so that the rename stays on one volume; the leading
  // "." keeps every walk (this program's included) from reading it. Named
  // after the process, so that runs side by side never meet; a name left by
  // a killed run of the same number is passed over.
  const std::size_t cut = out->target.find_last_of(u"\\/") + 1;
  std::u16string stem = out->target.substr(0, cut);
  stem += u'.';
  stem.append(out->target, cut);
  stem += u'.';
  stem += Utf8ToUtf16(std::to_string(::GetCurrentProcessId()));
  stem += u'-';
  DWORD err = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::u16string temp = stem + Utf8ToUtf16(std::to_string(attempt)) + u".tmp";
    // Shared with nobody until it is complete; the old file's hidden and
    // system bits from the start, so that the rename moves them along.
    out->file = Open(temp, GENERIC_WRITE, 0, CREATE_NEW,
                     out->keep != 0 ? out->keep : FILE_ATTRIBUTE_NORMAL);
    if (out->file.ok()) {
      out->temp = std::move(temp);
      return out;
    }
    err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) break;
  }
  return refuse(err);
}

bool Write(Output& out, std::string_view data, Failure& f) {
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD ask = static_cast<DWORD>(std::min(data.size() - done, kMaxWrite));
    DWORD k = 0;
    if (!::WriteFile(H(out.file), data.data() + done, ask, &k, nullptr)) {
      return Fail(f, "write", ::GetLastError());
    }
    if (k == 0) return Fail(f, "write", ERROR_WRITE_FAULT);
    done += k;
  }
  out.pos += data.size();
  out.end = std::max(out.end, out.pos);
  return true;
}

bool Rewind(Output& out, std::uint64_t size, Failure& f) {
  if (size >= out.pos) return true;
  // What a device was given cannot be taken back.
  if (out.temp.empty()) return Fail(f, "write", ERROR_SEEK_ON_DEVICE);
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  if (!::SetFilePointerEx(H(out.file), to, nullptr, FILE_BEGIN)) {
    return Fail(f, "write", ::GetLastError());
  }
  out.pos = size;
  return true;
}

bool Finish(OutputPtr out, Failure& f) {
  if (out->temp.empty()) {
    const DWORD err = out->file.Close();
    return err == 0 || Fail(f, "close", err);
  }
  const HANDLE h = H(out->file);
  if (out->end > out->pos && !::SetEndOfFile(h)) return Fail(f, "write", ::GetLastError());
  // Durable before it replaces the old output: a crash of the system must
  // leave the one or the other whole.
  if (!::FlushFileBuffers(h)) return Fail(f, "flush", ::GetLastError());
  if (const DWORD err = out->file.Close(); err != 0) return Fail(f, "close", err);
  DWORD err = 0;
  for (int attempt = 0;; ++attempt) {
    // Write-through: the new name is on the disk too when this returns.
    if (::MoveFileExW(W(out->temp), W(out->target),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      out->temp.clear();
      out->created = false;
      return true;
    }
    err = ::GetLastError();
    if (!IsPassingLock(err) || attempt == 10) break;
    ::Sleep(20u * (attempt + 1));  // about a second in all
  }
  // The closer removes the temporary file, and a file made through a link.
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

#include <aclapi.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "env/cmdline.h"
#include "env/paths.h"
#include "env/sys.h"
#include "env/win_rules.h"
#include "env/win_util.h"

// Declared here: mingw-w64's werapi.h does not compile on its own.
extern "C" {
HRESULT WINAPI WerGetFlags(HANDLE process, PDWORD flags);
HRESULT WINAPI WerSetFlags(DWORD flags);
}

namespace lexiweave {
namespace win {

static_assert(kInvalidFunction == ERROR_INVALID_FUNCTION && kFileNotFound == ERROR_FILE_NOT_FOUND &&
              kAccessDenied == ERROR_ACCESS_DENIED && kNotSameDevice == ERROR_NOT_SAME_DEVICE &&
              kSharingViolation == ERROR_SHARING_VIOLATION &&
              kLockViolation == ERROR_LOCK_VIOLATION && kNotSupported == ERROR_NOT_SUPPORTED &&
              kFileExists == ERROR_FILE_EXISTS && kInvalidParameter == ERROR_INVALID_PARAMETER &&
              kDiskFull == ERROR_DISK_FULL && kAlreadyExists == ERROR_ALREADY_EXISTS);
static_assert(kAttributeDirectory == FILE_ATTRIBUTE_DIRECTORY &&
              kAttributeReparsePoint == FILE_ATTRIBUTE_REPARSE_POINT);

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

class SystemErrors final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override { return win::Reason(static_cast<DWORD>(code)); }
};

}  // namespace

std::error_code Code(std::uint32_t err) {
  static const SystemErrors category;
  return {static_cast<int>(err), category};
}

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

// Windows 10 1607 and later; mingw-w64 declares them only for a build that
// needs that version, and this one runs on Vista too.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS
constexpr DWORD kControlCExit = 0xC000013A;    // STATUS_CONTROL_C_EXIT
// Windows 10 1709 and later, on NTFS among others (MS-FSCC 2.5.1).
constexpr DWORD kSupportsPosixUnlinkRename = 0x400;  // FILE_SUPPORTS_POSIX_UNLINK_RENAME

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

void Wait(unsigned ms) { ::Sleep(ms); }

// 0, or the thread's last error.
std::uint32_t Answer(bool ok) { return ok ? 0 : ::GetLastError(); }

// Calls `attempt` (true on success, else the error is the thread's last)
// until it succeeds or fails for a reason other than a passing lock
// (win::IsPassingLock), about a second in all; the last error, or 0.
template <class Attempt>
DWORD RetryPassingLocks(Attempt attempt) {
  return win::Retry([&] { return Answer(attempt()); }, win::IsPassingLock, Wait);
}

// The status behind the thread's last error: what tells a file that is
// being deleted from one that may not be read, which the system reports
// alike. 0 where the system does not say.
std::uint32_t LastStatus() {
  // In ntdll, which every process has loaded, since Windows XP.
  using LastNtStatus = LONG(WINAPI*)();
  static const auto get = reinterpret_cast<LastNtStatus>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetLastNtStatus")));
  return get != nullptr ? static_cast<std::uint32_t>(get()) : 0;
}

bool SetDeleteOnClose(HANDLE h, bool on) {
  FILE_DISPOSITION_INFO disposition = {static_cast<BOOLEAN>(on)};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// Renames the file of `h` to `to` by its handle, which needs DELETE access
// on it and nothing more: `flags` for FileRenameInfoEx, or for the classic
// FileRenameInfo 1 to replace the target (ReplaceIfExists, the first byte
// of the same place).
bool RenameByHandle(HANDLE h, const std::u16string& to, FILE_INFO_BY_HANDLE_CLASS cls,
                    DWORD flags) {
  const std::size_t nameAt = offsetof(FILE_RENAME_INFO, FileName);
  std::string buf(nameAt + (to.size() + 1) * sizeof(char16_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  std::memcpy(buf.data(), &flags, sizeof flags);
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(char16_t));
  std::memcpy(buf.data() + nameAt, to.c_str(), (to.size() + 1) * sizeof(char16_t));
  return ::SetFileInformationByHandle(h, cls, buf.data(), static_cast<DWORD>(buf.size()));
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

// Every entry of the open folder `dir` but "." and "..".
bool ListHandle(HANDLE dir, std::vector<DirEntry>& out, DWORD& err) {
  // 64 KiB takes several hundred entries per call.
  std::vector<std::uint64_t> buf(64 * 1024 / sizeof(std::uint64_t));
  const DWORD bytes = static_cast<DWORD>(buf.size() * sizeof(std::uint64_t));
  FILE_INFO_BY_HANDLE_CLASS cls = FileFullDirectoryRestartInfo;
  while (true) {
    if (!::GetFileInformationByHandleEx(dir, cls, buf.data(), bytes)) {
      err = ::GetLastError();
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
        // For a reparse point the EA size field carries the reparse tag.
        const bool isDir = (e->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                           !win::IsLink(e->FileAttributes, e->EaSize);
        out.push_back({Utf16ToUtf8(name), isDir});
      }
      if (e->NextEntryOffset == 0) break;
      p += e->NextEntryOffset;
    }
  }
  return true;
}

bool ListDirW(const std::u16string& path, std::vector<DirEntry>& out, DWORD& err) {
  const File dir = Open(path, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!dir.ok()) {
    err = ::GetLastError();
    return false;
  }
  return ListHandle(H(dir), out, err);
}

// --- What a console event that ends the run must undo ---------------------------

// Held while a temporary is not marked for deletion: from its making to
// its marking, and while it becomes the output. An event waits for that
// to end.
SRWLOCK g_placing = SRWLOCK_INIT;

// What an event ends the process with: Ctrl+C's own status while the run
// goes on, the run's own once it has ended and waits for a key.
std::atomic<DWORD> g_eventStatus{kControlCExit};

// Runs on a thread of its own when Ctrl+C or Ctrl+Break is pressed or the
// console is closed. Ending the process closes its handles, and with them
// goes the temporary, still marked for deletion. Not ExitProcess: that runs
// the DLLs' detach code, which may wait forever for a lock that a thread it
// has just stopped held (the heap's, the C runtime's). The lock is never
// given back, so that the main thread cannot unmark a temporary meanwhile.
BOOL WINAPI OnConsoleEvent(DWORD) {
  ::AcquireSRWLockExclusive(&g_placing);
  // A process that ends itself this way does not come back here.
  ::TerminateProcess(::GetCurrentProcess(), g_eventStatus.load());
  // Only should the system refuse: its default ending, with the same status.
  ::ExitProcess(g_eventStatus.load());
}

class PlacingHeld {
 public:
  PlacingHeld() { ::AcquireSRWLockExclusive(&g_placing); }
  ~PlacingHeld() { ::ReleaseSRWLockExclusive(&g_placing); }
  PlacingHeld(const PlacingHeld&) = delete;
  PlacingHeld& operator=(const PlacingHeld&) = delete;
};

// --- Standard output as a table --------------------------------------------------

// Which file a handle refers to: its volume and its number there. Wine
// answers volume 0 for the handle it makes of standard output: that matches
// any, and at worst a table is read in its turn rather than ahead.
struct FileId {
  std::uint64_t volume = 0;
  unsigned char id[16] = {};
  bool operator==(const FileId& o) const {
    return (volume == o.volume || volume == 0 || o.volume == 0) &&
           std::memcmp(id, o.id, sizeof id) == 0;
  }
};

// FILE_ID_INFO, Windows 8 and later: the one query that Wine answers for the
// handle it gives a program whose output goes to a file.
constexpr auto kFileIdInfo = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInfo {
  ULONGLONG VolumeSerialNumber;
  unsigned char FileId[16];
};

bool Identify(HANDLE h, FileId& out) {
  FileIdInfo info;
  if (::GetFileInformationByHandleEx(h, kFileIdInfo, &info, sizeof info)) {
    out.volume = info.VolumeSerialNumber;
    std::memcpy(out.id, info.FileId, sizeof out.id);
    return true;
  }
  BY_HANDLE_FILE_INFORMATION old;
  if (!::GetFileInformationByHandle(h, &old)) return false;
  out.volume = old.dwVolumeSerialNumber;
  const std::uint64_t index = (std::uint64_t{old.nFileIndexHigh} << 32) | old.nFileIndexLow;
  std::memcpy(out.id, &index, sizeof index);
  return true;
}

bool g_consoleIsFile = false;
FileId g_console;
std::uint64_t g_consoleSize = 0;

// --- The output ------------------------------------------------------------------

class WinOutput final : public OutputFile, private win::Renamer {
 public:
  // The target itself, written in place.
  explicit WinOutput(File target) : file_(std::move(target)), inPlace_(true) {}
  // A temporary, to replace `target`.
  WinOutput(File temp, std::u16string tempPath, std::u16string target)
      : file_(std::move(temp)), temp_(std::move(tempPath)), target_(std::move(target)) {}
  WinOutput(const WinOutput&) = delete;
  WinOutput& operator=(const WinOutput&) = delete;
  ~WinOutput() override;

  HANDLE handle() const { return H(file_); }
  void PosixRenames() { posix_ = true; }
  bool MarkForDeletion() { return deletePending_ = SetDeleteOnClose(H(file_), true); }

  bool inPlace() const override { return inPlace_; }
  bool Write(std::uint64_t at, std::string_view data, Failure& f) override;
  bool Flush(std::uint64_t size, bool cut, Failure& f) override;
  bool Place(Failure& f) override;

 private:
  bool PutInPlace(Failure& f);
  std::uint32_t Rename(win::RenameWay way) override;
  bool ReadyByName(Failure& f) override;
  void Wait(unsigned ms) override { ::Sleep(ms); }

  File file_;
  File keeper_;            // holds the temporary while it is moved by name
  std::u16string temp_;    // the temporary's path
  std::u16string target_;  // what is replaced: the file a link leads to
  bool inPlace_ = false;
  bool posix_ = false;          // replacing by handle with POSIX semantics works here
  bool deletePending_ = false;  // the temporary goes when its handle is closed
  bool placed_ = false;
};

WinOutput::~WinOutput() {
  if (placed_ || inPlace_) return;
  // Unfinished: the temporary is all there is to undo. One that cannot be
  // removed is left to the next run, after the run's failure line.
  if (file_.ok() && (deletePending_ || SetDeleteOnClose(H(file_), true))) return;
  file_.Close();
  ::DeleteFileW(W(temp_));
}

bool WinOutput::Write(std::uint64_t at, std::string_view data, Failure& f) {
  std::size_t done = 0;
  while (done < data.size()) {
    const DWORD ask = static_cast<DWORD>(std::min(data.size() - done, kMaxWrite));
    // A handle opened for synchronous writes still takes the offset.
    OVERLAPPED where = {};
    const std::uint64_t offset = at + done;
    where.Offset = static_cast<DWORD>(offset);
    where.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD k = 0;
    if (!::WriteFile(H(file_), data.data() + done, ask, &k, inPlace_ ? nullptr : &where)) {
      return Fail(f, "write", ::GetLastError());
    }
    if (k == 0) return Fail(f, "write", ERROR_WRITE_FAULT);
    done += k;
  }
  return true;
}

bool WinOutput::Flush(std::uint64_t size, bool cut, Failure& f) {
  if (inPlace_) return true;
  if (cut) {
    FILE_END_OF_FILE_INFO end = {};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(H(file_), FileEndOfFileInfo, &end, sizeof end)) {
      return Fail(f, "write", ::GetLastError());
    }
  }
  // Durable before it replaces the old output: a crash of the system must
  // leave the one or the other whole.
  if (!::FlushFileBuffers(H(file_))) return Fail(f, "flush", ::GetLastError());
  return true;
}

bool WinOutput::Place(Failure& f) {
  if (inPlace_) {
    const DWORD err = file_.Close();
    return err == 0 || Fail(f, "close", err);
  }
  {
    const PlacingHeld held;
    if (deletePending_) {
      if (!SetDeleteOnClose(H(file_), false)) return Fail(f, "rename", ::GetLastError());
      deletePending_ = false;
    }
    if (!PutInPlace(f)) {
      // Marked again before an event may end the process, which would
      // leave it behind; else removed now, still under the lock.
      if (!file_.ok() || !MarkForDeletion()) {
        file_.Close();
        ::DeleteFileW(W(temp_));
      }
      return false;
    }
    placed_ = true;
  }
  if (file_.ok()) {
    // Renaming by handle has no write-through of its own, as MoveFileEx
    // has: a second flush, with the data already on the disk, commits the
    // file's metadata, its new name among them, where the file system
    // keeps that with the file (NTFS logs the rename).
    if (!::FlushFileBuffers(H(file_))) return Fail(f, "flush", ::GetLastError(), kPlaced);
    if (const DWORD err = file_.Close(); err != 0) return Fail(f, "close", err, kPlaced);
  }
  return true;
}

// Puts the temporary in the target's place by its handle, which stays open,
// sharing nothing but reading, until the file has the target's name: no
// other run's sweep can take it for a leftover meanwhile.
bool WinOutput::PutInPlace(Failure& f) {
  const bool done = win::RenameOver(*this, posix_, f);
  keeper_.Close();
  return done;
}

std::uint32_t WinOutput::Rename(win::RenameWay way) {
  using win::RenameWay;
  switch (way) {
    case RenameWay::kPosix:
      // A reader that shares deletion keeps the old file's content through
      // its handle, and no longer stands in the way.
      return Answer(RenameByHandle(H(file_), target_, kFileRenameInfoEx,
                                   kRenameReplaceIfExists | kRenamePosixSemantics));
    case RenameWay::kReplace:
      return Answer(RenameByHandle(H(file_), target_, kFileRenameInfoEx, kRenameReplaceIfExists));
    case RenameWay::kClassic:
      // On every version since Vista and every file system that MoveFileEx
      // renames on: it is the call MoveFileEx makes, by the handle it opens
      // itself.
      return Answer(RenameByHandle(H(file_), target_, FileRenameInfo, TRUE));
    case RenameWay::kByName:
      // Write-through: the new name is on the disk too when this returns.
      return Answer(
          ::MoveFileExW(W(temp_), W(target_), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH));
  }
  return ERROR_INVALID_FUNCTION;
}

// MoveFileEx opens the file itself, so ours must go first. A second handle,
// which only reads and shares everything, keeps it from other runs' sweep,
// which takes only what it can open sharing nothing, until the move is done.
bool WinOutput::ReadyByName(Failure& f) {
  keeper_ = Open(temp_, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!keeper_.ok()) return Fail(f, "rename", ::GetLastError());
  if (const DWORD closed = file_.Close(); closed != 0) return Fail(f, "close", closed);
  return true;
}

// --- Opening the output ------------------------------------------------------------

// A path as a failure shows it: never in the extended-length form.
std::string Shown(std::string path) {
  if (path.rfind("\\\\?\\UNC\\", 0) == 0) {
    path.erase(2, 6);  // \\?\UNC\server -> \\server
  } else if (path.rfind("\\\\?\\", 0) == 0) {
    path.erase(0, 4);
  }
  return path;
}

// Temporaries that were never put in place: a run that was killed in the
// moment between its temporary's making and its marking for deletion, or
// between the unmarking and the rename, leaves it. A run holds its
// temporary open until it is in place (where it must be moved by name, by a
// second handle that reads), so one that opens sharing nothing is a
// leftover. Errors are passed over: a leftover that stays costs room, never
// the run.
void SweepAbandoned(const std::u16string& folder) {
  std::vector<DirEntry> entries;
  DWORD err = 0;
  // A drive's root keeps its separator; any other folder opens without it.
  const bool root = folder.size() >= 2 && folder[folder.size() - 2] == u':';
  if (!ListDirW(root ? folder : folder.substr(0, folder.size() - 1), entries, err)) return;
  for (const DirEntry& e : entries) {
    if (!IsTempName(e.name)) continue;
    const File left =
        Open(folder + Utf8ToUtf16(e.name), DELETE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
    if (left.ok()) SetDeleteOnClose(H(left), true);
  }
}

// The old output's access list, where we may set it on the new file: whom
// it let write the old output may write the new one. A refusal is passed
// over, as the owner is on other systems: the content is what was asked for.
class KeptAccess {
 public:
  explicit KeptAccess(HANDLE old) {
    if (::GetSecurityInfo(old, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          &dacl_, nullptr, &sd_) != ERROR_SUCCESS) {
      sd_ = nullptr;
      dacl_ = nullptr;
    }
  }
  ~KeptAccess() {
    if (sd_ != nullptr) ::LocalFree(sd_);
  }
  /// Whether there is a list to give.
  bool has() const { return sd_ != nullptr; }
  KeptAccess(const KeptAccess&) = delete;
  KeptAccess& operator=(const KeptAccess&) = delete;

  void GiveTo(HANDLE h) const {
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (sd_ == nullptr || !::GetSecurityDescriptorControl(sd_, &control, &revision)) return;
    // A list of its own stays its own; one the folder handed down is handed
    // down again, by the new file's folder.
    const SECURITY_INFORMATION which =
        DACL_SECURITY_INFORMATION | ((control & SE_DACL_PROTECTED) != 0
                                         ? PROTECTED_DACL_SECURITY_INFORMATION
                                         : UNPROTECTED_DACL_SECURITY_INFORMATION);
    (void)::SetSecurityInfo(h, SE_FILE_OBJECT, which, nullptr, nullptr, dacl_, nullptr);
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  PACL dacl_ = nullptr;
};

// Makes the output's temporary in `folder`, under a fresh name each time.
class NewTemp final : public win::TempMaker {
 public:
  NewTemp(const std::u16string& folder, DWORD attributes) : folder_(folder), attributes_(attributes) {}

  std::uint32_t Make(bool writeDac) override {
    path = folder_ + Utf8ToUtf16(NewTempName());
    // Held open, sharing nothing but reading, until it is in place, which
    // tells other runs' sweep that it is no leftover; the old file's hidden
    // and system bits from the start, so that the rename moves them along.
    file = Open(path, GENERIC_WRITE | DELETE | (writeDac ? WRITE_DAC : 0), FILE_SHARE_READ,
                CREATE_NEW, attributes_);
    return Answer(file.ok());
  }

  File file;            // the temporary, once made
  std::u16string path;  // its path

 private:
  std::u16string folder_;
  DWORD attributes_;
};

}  // namespace

std::uint32_t File::Close() {
  if (h_ == -1) return 0;
  const HANDLE h = reinterpret_cast<HANDLE>(h_);
  h_ = -1;
  return ::CloseHandle(h) ? 0 : ::GetLastError();
}

bool OpenBase(const std::string& full, File& dir, Failure& f) {
  // The base folder as start-up named it, links and all; it may be renamed
  // meanwhile, as any folder a user works in.
  dir = Open(SysPath(full), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  return dir.ok() || Fail(f, "list", ::GetLastError());
}

bool OpenFolder(const File& /*dir*/, const std::string& full, std::string_view /*name*/, File& sub,
                Failure& f) {
  // Without FILE_SHARE_DELETE: while it is open, nobody can rename it or
  // put something else in its place, so the tables opened by their path
  // beneath it are the ones it lists. The reparse point itself, should it
  // be one: a junction swapped in after the listing is not entered.
  constexpr DWORD kHold = FILE_SHARE_READ | FILE_SHARE_WRITE;
  const std::u16string path = SysPath(full);
  sub = Open(path, GENERIC_READ, kHold, OPEN_EXISTING,
             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!sub.ok()) return Fail(f, "list", ::GetLastError());
  FILE_ATTRIBUTE_TAG_INFO tag = {};
  if (!::GetFileInformationByHandleEx(H(sub), FileAttributeTagInfo, &tag, sizeof tag)) {
    return Fail(f, "list", ::GetLastError());
  }
  if (win::IsLink(tag.FileAttributes, tag.ReparseTag)) {
    return FailWith(f, "list", "a link stands where a folder was listed: not walked into");
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Any other reparse point is the folder itself: it is opened again the
    // usual way, for its filter to show it, while the first handle keeps it
    // where it is.
    File again = Open(path, GENERIC_READ, kHold, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!again.ok()) return Fail(f, "list", ::GetLastError());
    sub = std::move(again);
  }
  if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return Fail(f, "list", ERROR_DIRECTORY);
  return true;
}

bool ListDir(const File& dir, std::vector<DirEntry>& out, Failure& f) {
  DWORD err = 0;
  return ListHandle(H(dir), out, err) || Fail(f, "list", err);
}

bool OpenTable(const File& /*dir*/, const std::string& full, std::string_view name,
               EntryKind /*kind*/, File& file, bool& console, Failure& f) {
  std::string path = full;
  path += '/';
  path += name;
  const std::u16string sysPath = SysPath(path);
  // A table that a scanner, a sync client or an editor holds for a moment
  // is waited for, as the output is; one that may not be read is not,
  // which would cost a second on every run.
  std::uint32_t status = 0;
  const std::uint32_t err = win::Retry(
      [&]() -> std::uint32_t {
        // Backup semantics let a directory open, so that it fails in the read.
        file = Open(sysPath, GENERIC_READ, kShareAll, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN);
        if (file.ok()) return 0;
        const DWORD code = ::GetLastError();
        status = LastStatus();
        return code;
      },
      [&status](std::uint32_t code) { return win::IsPassingTableLock(code, status); }, Wait);
  if (err != 0) return Fail(f, "open", err);
  // A serial port may wait forever for its first byte, and NUL or a pipe
  // is no table either; a link may lead to any of them.
  if (::GetFileType(H(file)) != FILE_TYPE_DISK) {
    file.Close();
    return FailWith(f, "open", "not a regular file");
  }
  FileId id;
  console = g_consoleIsFile && Identify(H(file), id) && id == g_console;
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

bool Seek(File& file, std::uint64_t at, Failure& f) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(at);
  return ::SetFilePointerEx(H(file), to, nullptr, FILE_BEGIN) || Fail(f, "read", ::GetLastError());
}

std::uint64_t ConsoleSizeAtStart() { return g_consoleSize; }

bool OpenNamed(const std::string& path, File& file, Failure& f) {
  std::string full;
  std::error_code err;
  if (!ResolvePath(path, full, err)) {
    f.op = "open";
    f.code = err;
    return false;
  }
  const std::u16string name = SysPath(full);
  file = Open(name, GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
  if (!file.ok()) {
    const DWORD code = ::GetLastError();
    // A folder opens only with backup semantics: without, it is "denied".
    if (code == ERROR_ACCESS_DENIED && IsDirectory(name)) return FailWith(f, "open", "is a directory");
    return Fail(f, "open", code);
  }
  if (::GetFileType(H(file)) != FILE_TYPE_DISK) {
    file.Close();
    return FailWith(f, "open", "not a regular file");
  }
  return true;
}

// Overlapped reads of many tables at once would need their opens to be
// asynchronous too, which CreateFileW never is: threads open the tables.
std::unique_ptr<Fetcher> NewRing(unsigned) { return nullptr; }

// Handles are not counted against a limit of the process's own.
std::size_t SpareDescriptors() { return SIZE_MAX; }

// Every core of the process's group, as the standard library counts them;
// a process's affinity mask, rarely set on Windows, is not looked at.
unsigned Cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// Windows counts no sleeps per thread: an open that took long counts.
void OpenTimer::Start() { start_ = std::chrono::steady_clock::now(); }

bool OpenTimer::Waited() const { return std::chrono::steady_clock::now() - start_ > kSlowOpen; }

std::unique_ptr<OutputFile> OpenOutput(const File& /*dir*/, const std::string& /*full*/,
                                       std::string_view /*name*/, Failure& f) {
  std::u16string target = SysPath(f.path);
  std::string shownTarget = f.path;  // the target as a failure names it
  // Probe the way an in-place write would open it, without truncating, so
  // that a file nobody may write is refused before anything changes. With
  // delete access, which the final rename needs: a program that holds the
  // file without sharing its deletion refuses us here, not after the work.
  // Another run's own look at it, or its new output's handle just after the
  // rename, holds it only for a moment.
  File probe;
  DWORD probed = 0;  // the probe's error
  (void)RetryPassingLocks([&] {
    probe = Open(target, GENERIC_WRITE | DELETE, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    probed = probe.ok() ? 0 : ::GetLastError();
    return probed != ERROR_SHARING_VIOLATION;
  });
  DWORD keep = 0;  // hidden and system bits the replacement carries on
  if (!probe.ok()) {
    const DWORD err = probed;
    if (err == ERROR_ACCESS_DENIED) {
      if (IsDirectory(target)) {
        FailWith(f, "open", "is a directory");
        return nullptr;
      }
      // A device may be written without being deletable, and is never deleted.
      File writer = Open(target, GENERIC_WRITE, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
      if (writer.ok() && ::GetFileType(H(writer)) != FILE_TYPE_DISK) {
        return std::make_unique<WinOutput>(std::move(writer));
      }
      return Refuse(f, err);
    }
    if (err != ERROR_FILE_NOT_FOUND) return Refuse(f, err);
    if (IsReparsePoint(target)) {
      // A link to a file that is not there yet: the new output goes where
      // it leads, which only a file made there names. That file goes again
      // at once, whatever comes next: nothing of it is left to undo, even
      // when the run is ended at any moment.
      const File made = Open(target, GENERIC_WRITE | DELETE, kShareAll, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE);
      if (!made.ok()) return Refuse(f, ::GetLastError());
      if (!FinalPath(H(made), shownTarget)) return Refuse(f, ::GetLastError());
      shownTarget = Shown(shownTarget);
      target = SysPath(shownTarget);
    }
  } else {
    if (::GetFileType(H(probe)) != FILE_TYPE_DISK) {
      // A device or a pipe is written as it is: a file in its place would
      // cut off whoever reads it.
      return std::make_unique<WinOutput>(std::move(probe));
    }
    // Replace the file a link leads to, and keep the link.
    if (IsReparsePoint(target)) {
      if (!FinalPath(H(probe), shownTarget)) return Refuse(f, ::GetLastError());
      shownTarget = Shown(shownTarget);
      target = SysPath(shownTarget);
    }
    const DWORD attrs = ::GetFileAttributesW(W(target));
    if (attrs != INVALID_FILE_ATTRIBUTES) {
      keep = attrs & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
  }
  const bool existed = probe.ok();
  const KeptAccess access(existed ? H(probe) : nullptr);
  probe.Close();

  // Beside the target, so that the rename stays on one volume.
  const std::u16string folder = target.substr(0, target.find_last_of(u"\\/") + 1);
  SweepAbandoned(folder);
  // Ctrl+C between the making and the marking would leave it behind.
  std::optional<PlacingHeld> making(std::in_place);
  NewTemp temp(folder, keep != 0 ? keep : FILE_ATTRIBUTE_NORMAL);
  const win::Made made = win::MakeTemporary(temp, access.has());
  if (made.err != 0) {
    making.reset();
    f.path = FolderPart(shownTarget, PathStyle::kWindows);
    return Refuse(f, made.err, made.err == ERROR_ACCESS_DENIED ? kNoNewFile : "");
  }
  auto out = std::make_unique<WinOutput>(std::move(temp.file), std::move(temp.path), target);
  // From here until it is put in place, whatever ends the process takes the
  // temporary along: its handle is closed, and the file goes with it. Where
  // it cannot be marked, it is removed by name when the run fails.
  (void)out->MarkForDeletion();
  making.reset();
  // Whether the volume replaces a file by its handle with POSIX semantics.
  DWORD volume = 0;
  if (::GetVolumeInformationByHandleW(out->handle(), nullptr, 0, nullptr, nullptr, &volume,
                                      nullptr, 0) &&
      (volume & kSupportsPosixUnlinkRename) != 0) {
    out->PosixRenames();
  } else if (existed) {
    // Without them, a program that holds the old file open at all, even one
    // that shares its deletion, makes the replace fail: found here.
    const DWORD held = RetryPassingLocks([&] {
      return File(Open(target, DELETE, 0, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT)).ok();
    });
    if (held == ERROR_SHARING_VIOLATION) {
      return Refuse(f, held,
                    "another program has it open, and this system cannot replace a file that "
                    "is open");
    }
  }
  // Made without the right to set it, it keeps the list its folder hands
  // down.
  if (made.writeDac) access.GiveTo(out->handle());
  return out;
}

std::vector<std::string> Start(int, char**) {
  // A missing disk or a crash must not wait on a dialog nobody sees.
  ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX |
                 SEM_NOOPENFILEERRORBOX);
  DWORD flags = 0;
  if (FAILED(::WerGetFlags(::GetCurrentProcess(), &flags))) flags = 0;
  constexpr DWORD kWerFaultReportingNoUi = 0x20;  // WER_FAULT_REPORTING_NO_UI
  ::WerSetFlags(flags | kWerFaultReportingNoUi);
  // Fails only without a console, which then sends no events either.
  ::SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  StartConsole();
  const HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  g_consoleIsFile = out != nullptr && out != INVALID_HANDLE_VALUE &&
                    ::GetFileType(out) == FILE_TYPE_DISK && Identify(out, g_console);
  LARGE_INTEGER size;
  if (g_consoleIsFile && ::GetFileSizeEx(out, &size)) g_consoleSize = static_cast<std::uint64_t>(size.QuadPart);
  const wchar_t* line = ::GetCommandLineW();
  const std::string text = line != nullptr ? win::Narrow(line, ::wcslen(line)) : std::string();
  if (text.empty()) return {ModulePath()};
  return SplitCommandLine(text);
}

bool ResolvePath(const std::string& path, std::string& full, std::error_code& err) {
  const std::u16string w = Utf8ToUtf16(path);
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    const DWORD n =
        ::GetFullPathNameW(W(w), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) {
      err = Code(::GetLastError());
      return false;
    }
    if (n < buf.size()) {
      full = CleanWindowsPath(win::Narrow(buf.data(), n));
      return true;
    }
    buf.resize(n);
  }
}

std::vector<SystemFolder> SystemFolders() {
  std::vector<SystemFolder> out;
  // The shared Windows folder, which a batch file on a share runs in: not
  // GetWindowsDirectoryW, which on a terminal server may name one of the
  // user's own instead.
  using Query = UINT(WINAPI*)(LPWSTR, UINT);
  const struct {
    Query query;
    std::string_view what;
  } folders[] = {{::GetSystemWindowsDirectoryW, "the Windows folder"},
                 {::GetSystemDirectoryW, "the Windows system folder"}};
  for (const auto& folder : folders) {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = folder.query(buf, MAX_PATH + 1);
    // Always far shorter than MAX_PATH; should the query fail, nothing of
    // the run depends on it: that folder is not told apart.
    if (n > 0 && n <= MAX_PATH) out.push_back({win::Narrow(buf, n), folder.what});
  }
  return out;
}

}  // namespace sys

void win::EndEventsWith(DWORD status) { sys::g_eventStatus.store(status); }

}  // namespace lexiweave

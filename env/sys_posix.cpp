#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <linux/magic.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "env/paths.h"
#include "env/sys.h"

namespace lexiweave::sys {

std::error_code Code(std::uint32_t err) {
  return {static_cast<int>(err), std::generic_category()};
}

namespace {

// Linux moves at most 2 GiB less a page per call, some kernels less.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

// Writeback is started as the output grows, a step at a time, so that the
// final flush has little left to wait for; but only for bytes some way
// behind the write position: started right behind it, the writeback slowed
// the writes themselves (a 500 MB table: 0.68 s instead of 0.48 s, median
// of 5). Four MiB behind, in steps of four, that table took as long as 16
// MiB behind in steps of 8 (0.60 s against 0.60 s, median of 5), and the
// 115 MB tree, whose end waited less, 0.27 s against 0.29 s (median of 9).
constexpr std::uint64_t kWritebackStep = std::uint64_t{4} << 20;
constexpr std::uint64_t kWritebackLag = std::uint64_t{4} << 20;

// Larger writes took longer per byte here, now and then several times
// longer (a 2 GB table: 3.0 s in 4 MiB writes, 2.0 s in 1 MiB ones, median of
// 5), as the system found room in its cache for bigger pieces at a time.
constexpr std::size_t kMaxWrite = std::size_t{1} << 20;

// Links the system follows on one path before it gives up (ELOOP).
constexpr int kMaxLinks = 40;

int Fd(const File& file) { return static_cast<int>(file.get()); }

// The name of an open file through /proc, which works for a file that has
// no name of its own.
std::string SelfPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// --- What a signal that ends the run must undo ----------------------------------

// The temporary a signal removes while it has a name, by its folder and name.
std::atomic<int> g_tempDir{-1};
char g_tempName[64];
// Set while a temporary gets or loses its name: a signal on another thread
// waits for that to end, and the thread doing it holds the signals off.
std::atomic<bool> g_placing{false};

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t EndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kEndingSignals) sigaddset(&set, sig);
  return set;
}

extern "C" void OnEndingSignal(int sig) {
  while (g_placing.load()) {
    const timespec pause = {0, 1000000};
    ::nanosleep(&pause, nullptr);
  }
  const int dir = g_tempDir.load();
  if (dir >= 0) ::unlinkat(dir, g_tempName, 0);
  // Ended by the signal, as if it had not been caught.
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Process 1 of a PID namespace ignores a signal it has no handler for.
  ::_exit(128 + sig);
}

// Makes `name` in `dir` the temporary that a signal removes. A run has one
// output; a second one at a time (tests make them) is not registered.
void Register(int dir, const std::string& name) {
  if (name.size() >= sizeof g_tempName || g_tempDir.load() >= 0) return;
  std::memcpy(g_tempName, name.c_str(), name.size() + 1);
  g_tempDir.store(dir);
}

void Unregister(int dir) {
  int expected = dir;
  g_tempDir.compare_exchange_strong(expected, -1);
}

class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = EndingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    g_placing.store(true);
  }
  ~SignalsHeld() {
    g_placing.store(false);
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t old_;
};

// --- Standard output as a table --------------------------------------------------

// The file standard output writes to, when it is one.
bool g_consoleIsFile = false;
dev_t g_consoleDev = 0;
ino_t g_consoleIno = 0;
std::uint64_t g_consoleSize = 0;

// --- The output ------------------------------------------------------------------

class PosixOutput final : public OutputFile {
 public:
  // The target itself, written in place.
  explicit PosixOutput(File target) : file_(std::move(target)), inPlace_(true) {}
  // A temporary in `dir`, to replace `target` there; `temp` is its name, or
  // empty while it has none.
  PosixOutput(File temp, File dir, std::string folder, std::string target, std::string tempName)
      : file_(std::move(temp)), dir_(std::move(dir)), folder_(std::move(folder)),
        target_(std::move(target)), temp_(std::move(tempName)) {}
  PosixOutput(const PosixOutput&) = delete;
  PosixOutput& operator=(const PosixOutput&) = delete;
  ~PosixOutput() override;

  bool inPlace() const override { return inPlace_; }
  bool Write(std::uint64_t at, std::string_view data, Failure& f) override;
  bool Flush(std::uint64_t size, bool cut, Failure& f) override;
  bool Place(Failure& f) override;

 private:
  bool Link(Failure& f);

  File file_;
  File dir_;            // the target's folder
  std::string folder_;  // how a failure names it
  std::string target_;  // the target's name in it
  std::string temp_;    // the temporary's name in it, while it has one
  bool inPlace_ = false;
  bool placed_ = false;
  std::uint64_t queued_ = 0;  // up to where writeback has been started
};

PosixOutput::~PosixOutput() {
  // Unfinished: the temporary is all there is to undo. An unnamed one goes
  // with its descriptor; a named one that cannot be removed (the folder was
  // taken away, say) is left to the next run, after the run's failure line.
  if (!placed_ && !temp_.empty()) ::unlinkat(Fd(dir_), temp_.c_str(), 0);
  Unregister(Fd(dir_));
}

bool PosixOutput::Write(std::uint64_t at, std::string_view data, Failure& f) {
  const int fd = Fd(file_);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min(data.size() - done, kMaxWrite);
    const ssize_t k = inPlace_ ? ::write(fd, data.data() + done, n)
                               : ::pwrite(fd, data.data() + done, n, static_cast<off_t>(at + done));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return Fail(f, "write", k < 0 ? errno : EIO);
    done += static_cast<std::size_t>(k);
  }
#ifdef SYNC_FILE_RANGE_WRITE
  if (inPlace_) return true;
  queued_ = std::min(queued_, at);
  const std::uint64_t end = at + data.size();
  if (end >= queued_ + kWritebackLag + kWritebackStep) {
    const std::uint64_t upTo = end - kWritebackLag;
    // Only a hint to start writing back; fdatasync at the end reports errors.
    (void)::sync_file_range(fd, static_cast<off_t>(queued_), static_cast<off_t>(upTo - queued_),
                            SYNC_FILE_RANGE_WRITE);
    queued_ = upTo;
  }
#endif
  return true;
}

bool PosixOutput::Flush(std::uint64_t size, bool cut, Failure& f) {
  if (inPlace_) return true;
  const int fd = Fd(file_);
  if (cut && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail(f, "write", errno);
  // Durable before it replaces the old output: a crash of the system must
  // leave the one or the other whole.
  if (::fdatasync(fd) != 0) return Fail(f, "flush", errno);
  return true;
}

// Gives the unnamed temporary a name in its folder, which the rename needs.
bool PosixOutput::Link(Failure& f) {
  const std::string self = SelfPath(Fd(file_));
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    std::string name = NewTempName();
    Register(Fd(dir_), name);
    const int rc = ::linkat(AT_FDCWD, self.c_str(), Fd(dir_), name.c_str(), AT_SYMLINK_FOLLOW);
    const int err = errno;
    if (rc == 0) {
      temp_ = std::move(name);
      return true;
    }
    Unregister(Fd(dir_));
    if (err != EEXIST) return Fail(f, "rename", err);
  }
  return Fail(f, "rename", EEXIST);
}

bool PosixOutput::Place(Failure& f) {
  if (inPlace_) {
    placed_ = true;
    const std::uint32_t err = file_.Close();
    return err == 0 || Fail(f, "close", static_cast<int>(err));
  }
  {
    const SignalsHeld held;
    if (temp_.empty() && !Link(f)) return false;
    if (::renameat(Fd(dir_), temp_.c_str(), Fd(dir_), target_.c_str()) != 0) {
      return Fail(f, "rename", errno);
    }
    placed_ = true;
    temp_.clear();
    Unregister(Fd(dir_));
  }
  // Held open until now, and locked: the lock tells other runs that its name
  // belongs to a run that lives.
  if (const std::uint32_t err = file_.Close(); err != 0) {
    return Fail(f, "close", static_cast<int>(err), kPlaced);
  }
  // The rename lives in the folder, which has to reach the disk too. A file
  // system that cannot flush a folder says EINVAL: there is nothing to wait for.
  if (::fsync(Fd(dir_)) != 0 && errno != EINVAL && errno != ENOTSUP) {
    f.path = folder_;
    return Fail(f, "flush", errno, kPlaced);
  }
  return true;
}

// --- Finding a file beneath the base folder ------------------------------------

constexpr const char* kNotFollowed =
    "a link that another user owns, in a folder others may write: not followed";
constexpr const char* kNotWrittenInto =
    "a FIFO or device that another user owns, in a folder others may write: not written into";

// Whether `entry`, which lies in `folder`, is another user's in a folder
// that others may write (its group or everyone, or another user's own
// folder): whoever may write there may have put it there for the runner to
// meet, a link to lead a run to the runner's files, an output to be handed
// the merge. What the runner or root made is the runner's to trust: root
// may do anything anyway.
bool PlantedByAnother(const struct stat& folder, const struct stat& entry) {
  const uid_t me = ::geteuid();
  const bool othersMayWrite = (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 || folder.st_uid != me;
  return othersMayWrite && entry.st_uid != me && entry.st_uid != 0;
}

// A folder's full path as a walk names it: without its "." steps or its
// last "/".
std::string FolderText(const std::string& full) {
  std::string text;
  text.reserve(full.size());
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '.' && i > 0 && full[i - 1] == '/' && (i + 1 == full.size() || full[i + 1] == '/')) {
      ++i;  // "/." and its "/"
      continue;
    }
    text += full[i];
  }
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// Walks a path one element at a time on folder handles, following links
// itself, so that every link met is judged by who owns it and where it
// lies: in a folder that others may write, a link the runner (or root) did
// not make could lead a run to read or replace a file of the runner's that
// nobody meant it to. Each check and the step it allows are made on the same
// handles, so a link swapped in between is met by the next step, not passed.
// The base folder itself is taken as the runner named it.
class PathWalk {
 public:
  // From the folder `dir`, named `text` in failures, along `path`.
  PathWalk(const File& dir, std::string text, std::string_view path)
      : dir_(::fcntl(Fd(dir), F_DUPFD_CLOEXEC, 0)), text_(std::move(text)) {
    Push(path);
    while (text_.size() > 1 && text_.back() == '/') text_.pop_back();
  }

  // Goes to the folder that holds the last element, and names it.
  bool ToLast(Failure& f);
  // The last element turned out to be a link: follows it, to the folder
  // that holds the next last element. `magic` is set instead when the link
  // is one of the system's own that only the system can follow (a pipe
  // behind /proc/self/fd/1): then the last element is opened through it.
  bool FollowLast(bool& magic, Failure& f);

  int dir() const { return Fd(dir_); }
  const std::string& folder() const { return text_; }
  // The folder a failed step could not enter, once a link was followed;
  // empty before.
  const std::string& missed() const { return missed_; }
  const std::string& name() const { return name_; }

 private:
  void Push(std::string_view path);
  bool Enter(std::string_view name, Failure& f);
  bool Follow(File link, bool& magic, Failure& f);

  File dir_;
  std::string text_;                // the folder's path, for failure lines
  std::vector<std::string> rest_;   // elements still to walk, the next one last
  std::string name_;
  std::string missed_;
  int links_ = 0;
};

void PathWalk::Push(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    at = end + 1;
  }
  rest_.insert(rest_.end(), parts.rbegin(), parts.rend());
}

// Steps into the folder `name` of the current one, or where the link of
// that name leads.
bool PathWalk::Enter(std::string_view name, Failure& f) {
  const std::string n(name);
  File next(::openat(Fd(dir_), n.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!next.ok() || ::fstat(Fd(next), &st) != 0) {
    const int err = errno;
    if (links_ > 0) missed_ = (text_ == "/" ? "" : text_) + "/" + n + "/";
    return Fail(f, "open", err);
  }
  if (S_ISLNK(st.st_mode)) {
    bool magic = false;
    if (!Follow(std::move(next), magic, f)) return false;
    return !magic || Fail(f, "open", ENOTDIR);
  }
  if (!S_ISDIR(st.st_mode)) return Fail(f, "open", ENOTDIR);
  dir_ = std::move(next);
  if (n == "..") {
    const std::size_t cut = text_.rfind('/');
    text_.resize(cut == 0 || cut == std::string::npos ? 1 : cut);
  } else {
    if (text_.back() != '/') text_ += '/';
    text_ += n;
  }
  return true;
}

bool PathWalk::Follow(File link, bool& magic, Failure& f) {
  struct stat owner, folder;
  if (::fstat(Fd(link), &owner) != 0 || ::fstat(Fd(dir_), &folder) != 0) {
    return Fail(f, "open", errno);
  }
  if (PlantedByAnother(folder, owner)) return FailWith(f, "open", kNotFollowed);
  if (++links_ > kMaxLinks) return Fail(f, "open", ELOOP);
  // The system's own links report no size.
  std::string text(static_cast<std::size_t>(owner.st_size > 0 ? owner.st_size : 256) + 1, '\0');
  ssize_t n;
  while ((n = ::readlinkat(Fd(link), "", text.data(), text.size())) >= 0 &&
         static_cast<std::size_t>(n) == text.size() && text.size() <= PATH_MAX) {
    text.resize(text.size() * 2);
  }
  if (n < 0) return Fail(f, "open", errno);
  if (n == 0) return Fail(f, "open", ENOENT);
  if (static_cast<std::size_t>(n) >= text.size()) return Fail(f, "open", ENAMETOOLONG);
  text.resize(static_cast<std::size_t>(n));
  if (text[0] != '/') {
    // The system's own links to what has no path (a pipe, a socket behind
    // /proc/self/fd/1) have a text that names nothing.
    struct statfs fsSt;
    struct stat named;
    if (::fstatfs(Fd(dir_), &fsSt) == 0 && fsSt.f_type == PROC_SUPER_MAGIC &&
        ::fstatat(Fd(dir_), text.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
      magic = true;
      return true;
    }
  } else {
    dir_ = File(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir_.ok()) return Fail(f, "open", errno);
    text_.assign(1, '/');
  }
  Push(text);
  return true;
}

bool PathWalk::ToLast(Failure& f) {
  if (!dir_.ok()) return Fail(f, "open", errno);
  while (true) {
    if (rest_.empty()) {
      // The path ends in a folder: it is its own last element.
      name_.assign(1, '.');
      return true;
    }
    std::string next = std::move(rest_.back());
    rest_.pop_back();
    if (rest_.empty() && next != "..") {
      name_ = std::move(next);
      return true;
    }
    if (!Enter(next, f)) return false;
  }
}

bool PathWalk::FollowLast(bool& magic, Failure& f) {
  magic = false;
  File link(::openat(Fd(dir_), name_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (!link.ok() || ::fstat(Fd(link), &st) != 0) return Fail(f, "open", errno);
  // Swapped for something else since: the caller opens that instead.
  if (!S_ISLNK(st.st_mode)) return true;
  if (!Follow(std::move(link), magic, f)) return false;
  return magic || ToLast(f);
}

// Opens the last element of `walk` with `flags`, following it, if it is a
// link, as the walk allows. False, with `f` filled, when the walk refused
// or failed; else `file`, or no file and the system's error in `err`.
bool OpenLast(PathWalk& walk, int flags, File& file, int& err, Failure& f) {
  while (true) {
    file = File(::openat(walk.dir(), walk.name().c_str(), flags | O_NOFOLLOW));
    err = errno;
    if (file.ok() || err != ELOOP) return true;
    bool magic = false;
    if (!walk.FollowLast(magic, f)) return false;
    if (magic) {
      file = File(::openat(walk.dir(), walk.name().c_str(), flags));
      err = errno;
      return true;
    }
  }
}

// Names the last element of `walk` by a descriptor that opens nothing
// (O_PATH), following it, if it is a link, as the walk allows; `st` is what
// it names. False, with `f` filled, when the walk refused or failed.
bool NameLast(PathWalk& walk, File& named, struct stat& st, Failure& f) {
  while (true) {
    named = File(::openat(walk.dir(), walk.name().c_str(), O_PATH | O_CLOEXEC | O_NOFOLLOW));
    if (!named.ok() || ::fstat(Fd(named), &st) != 0) return Fail(f, "open", errno);
    if (!S_ISLNK(st.st_mode)) return true;
    bool magic = false;
    if (!walk.FollowLast(magic, f)) return false;
    if (magic) {
      named = File(::openat(walk.dir(), walk.name().c_str(), O_PATH | O_CLOEXEC));
      if (!named.ok() || ::fstat(Fd(named), &st) != 0) return Fail(f, "open", errno);
      return true;
    }
  }
}

// Whether the file `name` in `dir` is the root of a mount (a file bound over
// another), which no rename may replace.
bool IsMountPoint(int dir, const char* name, const struct stat& dirSt) {
#if defined(STATX_ATTR_MOUNT_ROOT)
  struct statx stx;
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &stx) == 0 &&
      (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  // An older system tells only a mount of another device.
  struct stat st;
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev != dirSt.st_dev;
}

// Temporaries that were never put in place: a run killed by SIGKILL leaves
// its named one, and one killed in the moment between naming its unnamed one
// and the rename leaves that. A run holds its temporary locked while it
// lives, so one that can be locked is a leftover. Errors are passed over: a
// leftover that stays costs room, never the run.
void SweepAbandoned(int dir) {
  const int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (d == nullptr) {
    if (fd >= 0) ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    const File t(::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat held, named;
    if (t.ok() && ::flock(Fd(t), LOCK_EX | LOCK_NB) == 0 && ::fstat(Fd(t), &held) == 0 &&
        S_ISREG(held.st_mode) && ::fstatat(dir, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      ::unlinkat(dir, e->d_name, 0);
    }
  }
  ::closedir(d);
}

// Locks a new temporary for as long as it lives (SweepAbandoned); false when
// another run has it, or has taken its name, since it was made.
bool Lock(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A file system without locks: nobody else can lock it either.
    return errno != EWOULDBLOCK;
  }
  struct stat st;
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// The access list a file's POSIX ACL is kept in, as an extended attribute.
constexpr char kAccessAcl[] = "system.posix_acl_access";

// The old output's extended attributes, its POSIX ACL among them, where the
// system lets us set them: whom an ACL let write the old output may write
// the new one. Attributes we may not set (trusted.*, or security.* for a
// user) or that the file system does not keep are passed over, as the owner
// is: the content is what was asked for. Not so the ACL, which decides who
// may read: true when the new file's ACL is now the old one's, copied, or
// none where the old file has none (a default ACL of the folder gave the new
// file one of its own, whose entries the old mode would let through).
bool KeepAttributes(int from, int to) {
  bool oldAcl = false, aclKept = true;
  ssize_t n = ::flistxattr(from, nullptr, 0);
  std::string names(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) n = ::flistxattr(from, names.data(), names.size());
  // Unknown, it may have had one.
  if (n < 0 && errno != EOPNOTSUPP) return false;
  names.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  std::string value;
  for (std::size_t at = 0; at < names.size(); at += std::strlen(names.c_str() + at) + 1) {
    const char* name = names.c_str() + at;
    const bool acl = std::strcmp(name, kAccessAcl) == 0;
    oldAcl = oldAcl || acl;
    ssize_t v = ::fgetxattr(from, name, nullptr, 0);
    if (v >= 0) {
      value.resize(static_cast<std::size_t>(v));
      v = ::fgetxattr(from, name, value.data(), value.size());
    }
    const bool set =
        v >= 0 && ::fsetxattr(to, name, value.data(), static_cast<std::size_t>(v), 0) == 0;
    if (acl && !set) aclKept = false;
  }
  if (!oldAcl && ::fremovexattr(to, kAccessAcl) != 0 && errno != ENODATA &&
      errno != EOPNOTSUPP) {
    return false;
  }
  return aclKept;
}

// The replacement grants what the old file grants, no more: it keeps the
// old file's owner and group where we may set them (only root may give a
// file away, but any member of the group may hand it to that group, so the
// group is tried alone when both are refused), its attributes and ACL, then
// its mode. In that order: fchown clears set-id bits, and the mode before
// the ACL would let the owning group have the ACL's mask meanwhile. Where
// the ACL could not be made the old one's, group and others get nothing
// rather than more. Refusals are deliberate otherwise: the content is what
// was asked for.
void KeepOwnerAndMode(int from, int to, const struct stat& old) {
  if (::fchown(to, old.st_uid, old.st_gid) != 0) {
    (void)!::fchown(to, static_cast<uid_t>(-1), old.st_gid);
  }
  const bool aclKept = KeepAttributes(from, to);
  // Our own new file: the owner may always set its mode.
  (void)::fchmod(to, old.st_mode & (aclKept ? 07777 : 0700));
}

// What a temporary with a name is made with: nothing for group and
// others, who may open a file by its name the moment it exists and go on
// reading it whatever its rights become. They get theirs before the first
// byte (KeepOwnerAndMode, GrantAsNew).
constexpr mode_t kNamedTempMode = 0600;

// Gives a named temporary, made with kNamedTempMode, the mode and ACL any
// program's new file in `dir` gets, before the first byte. What that is
// depends on the umask, on a default ACL of the folder and on whether the
// file system lets that ACL outweigh the umask (ext4 does, a FUSE mount
// without ACLs of its own does not), so it is learned from a file made
// with 0666 and removed at once, which never holds a byte; one the system
// would not remove is a leftover like any, which the next run sweeps.
// Where no such file can be made, the temporary stays its owner's alone.
void GrantAsNew(int dir, int temp) {
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = NewTempName();
    struct stat st;
    bool made = false;
    {
      const SignalsHeld held;
      const File sample(::openat(dir, name.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                 0666));
      if (!sample.ok() && errno == EEXIST) continue;
      if (!sample.ok()) return;
      made = ::fstat(Fd(sample), &st) == 0;
      ::unlinkat(dir, name.c_str(), 0);
    }
    if (made) (void)::fchmod(temp, st.st_mode & 0777);
    return;
  }
}

// A temporary in `dir` that no name leads to, so that nothing is left of it
// whatever ends the run; or, where the file system cannot make one, a
// hidden one under a name of its own, which the signals that end a run
// remove. `name` is empty for the first kind. The unnamed kind, which
// nobody else can open before it is linked, is made as any new file is
// (0666 less the umask, or as the folder's default ACL gives), the named
// kind with `namedMode`.
File MakeTemp(int dir, mode_t namedMode, std::string& name, int& err) {
  File temp(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
  if (temp.ok()) {
    // It gets its name through /proc. By its descriptor alone it would need
    // a capability (CAP_DAC_READ_SEARCH) that even root may lack in a
    // container, which only the rename would find out: without /proc, the
    // named kind.
    if (::access(SelfPath(Fd(temp)).c_str(), F_OK) == 0) {
      (void)Lock(Fd(temp));  // nobody else can reach it before it has a name
      return temp;
    }
    temp.Close();
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    err = errno;
    return temp;
  }
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    name = NewTempName();
    // A signal between the making and the registering would miss it.
    const SignalsHeld held;
    temp = File(::openat(dir, name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                         namedMode));
    if (temp.ok() && Lock(Fd(temp))) {
      Register(dir, name);
      return temp;
    }
    err = temp.ok() ? EEXIST : errno;
    temp.Close();
    if (err != EEXIST) break;
  }
  name.clear();
  return temp;
}

}  // namespace

std::uint32_t File::Close() {
  if (h_ == -1) return 0;
  const int fd = static_cast<int>(h_);
  h_ = -1;
  return ::close(fd) == 0 ? 0 : static_cast<std::uint32_t>(errno);
}

bool OpenBase(const std::string& full, File& dir, Failure& f) {
  dir = File(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.ok()) return true;
  if (errno != ENAMETOOLONG) return Fail(f, "list", errno);
  // Longer than the system takes in one call: a folder at a time, each
  // opened beneath the one before, links followed as the system would.
  File at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!at.ok()) return Fail(f, "list", errno);
  std::size_t from = 0;
  while (true) {
    while (from < full.size() && full[from] == '/') ++from;
    const std::size_t end = std::min(full.find('/', from), full.size());
    std::size_t next = end;
    while (next < full.size() && full[next] == '/') ++next;
    const std::string part = full.substr(from, end - from);
    if (next == full.size()) {
      dir = File(::openat(Fd(at), part.empty() ? "." : part.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      return dir.ok() || Fail(f, "list", errno);
    }
    at = File(::openat(Fd(at), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.ok()) return Fail(f, "list", errno);
    from = next;
  }
}

bool OpenFolder(const File& dir, const std::string& /*full*/, std::string_view name, File& sub,
                Failure& f) {
  const std::string n(name);
  sub = File(::openat(Fd(dir), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.ok()) return true;
  const int err = errno;
  // Listed as a folder, it is a link now: another user may have put it
  // there, to have the names behind it printed.
  struct stat st;
  if (err == ELOOP || (err == ENOTDIR && ::fstatat(Fd(dir), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                       S_ISLNK(st.st_mode))) {
    return FailWith(f, "list", "a link stands where a folder was listed: not walked into");
  }
  return Fail(f, "list", err);
}

namespace {

EntryKind KindOf(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryKind::kFile;
    case DT_LNK:
      return EntryKind::kLink;
    case DT_FIFO:
    case DT_CHR:
    case DT_BLK:
    case DT_SOCK:
      return EntryKind::kOther;
    default:
      return EntryKind::kUnknown;
  }
}

EntryKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::kFile;
  if (S_ISLNK(mode)) return EntryKind::kLink;
  if (S_ISDIR(mode)) return EntryKind::kUnknown;  // listed as no folder: an open says
  return EntryKind::kOther;
}

}  // namespace

bool ListDir(const File& dir, std::vector<DirEntry>& out, Failure& f) {
  // A descriptor of its own, which closedir takes along.
  const int fd = ::fcntl(Fd(dir), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(f, "list", errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(f, "list", err);
  }
  // The run's own console file, when it lies here, is a table only an open
  // can tell for sure: it goes the way of entries the listing cannot name.
  struct stat here;
  const bool consoleHere = g_consoleIsFile && ::fstat(fd, &here) == 0 && here.st_dev == g_consoleDev;
  ::rewinddir(d);
  int err = 0;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    EntryKind kind = KindOf(e->d_type);
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        err = errno;
        break;
      }
      isDir = S_ISDIR(st.st_mode);
      kind = KindOf(st.st_mode);
    }
    if (consoleHere && e->d_ino == g_consoleIno) kind = EntryKind::kUnknown;
    out.push_back({std::string(name), isDir, kind});
  }
  // Closing a directory that was read to its end loses nothing.
  ::closedir(d);
  if (err == 0) return true;
  out.clear();
  return Fail(f, "list", err);
}

namespace {

constexpr const char* kNotRegular = "not a regular file";

// Reads on an open table must wait for their data: a read that would wait
// on a non-blocking file comes back with nothing (io_uring answers EAGAIN
// for it on many kernels), and the table would be left out.
bool Blocking(int fd, Failure& f) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ((flags & O_NONBLOCK) != 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)) {
    return Fail(f, "open", errno);
  }
  return true;
}

// Opens for reading the file that `path`, a descriptor that only names it
// (O_PATH), stands for: the same file, whatever has been put under its name
// since. Through /proc; without it, by its name in `dir` again, checked to
// be the very file.
bool Reopen(const File& path, int dir, const std::string& name, const struct stat& named, File& file,
            Failure& f) {
  file = File(::open(SelfPath(Fd(path)).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (file.ok()) return true;
  if (errno != ENOENT) return Fail(f, "open", errno);
  file = File(::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  struct stat st;
  if (!file.ok() || ::fstat(Fd(file), &st) != 0) return Fail(f, "open", errno);
  if (st.st_dev != named.st_dev || st.st_ino != named.st_ino) {
    file.Close();
    return FailWith(f, "open", "it was replaced while it was opened");
  }
  return Blocking(Fd(file), f);
}

}  // namespace

bool OpenTable(const File& dir, const std::string& full, std::string_view name, EntryKind kind,
               File& file, bool& console, Failure& f) {
  if (kind == EntryKind::kOther) return FailWith(f, "open", kNotRegular);
  const std::string n(name);
  struct stat st;
  if (kind == EntryKind::kFile) {
    // The listing says it is a file; O_NONBLOCK only for a FIFO put in its
    // place since, which must not keep the run waiting for a writer before
    // it is turned away below. Only a link turns the open down, and then
    // the walk judges the link and whatever it leads through.
    file = File(::openat(Fd(dir), n.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!file.ok() && errno != ELOOP) return Fail(f, "open", errno);
  }
  if (!file.ok()) {
    // What it is, learned without opening it: a FIFO would wait for a
    // writer, a device would do whatever it does when opened. A link is
    // followed as the walk allows.
    PathWalk walk(dir, FolderText(full), n);
    File named;
    if (!walk.ToLast(f) || !NameLast(walk, named, st, f)) return false;
    // A directory is let through: its read fails, and says so.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return FailWith(f, "open", kNotRegular);
    if (!Reopen(named, walk.dir(), walk.name(), st, file, f)) return false;
  } else {
    if (::fstat(Fd(file), &st) != 0) return Fail(f, "open", errno);
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      file.Close();
      return FailWith(f, "open", kNotRegular);
    }
    if (!Blocking(Fd(file), f)) return false;
  }
  console = g_consoleIsFile && st.st_dev == g_consoleDev && st.st_ino == g_consoleIno;
  return true;
}

bool Read(File& file, char* buf, std::size_t n, std::size_t& got, Failure& f) {
  while (true) {
    const ssize_t k = ::read(Fd(file), buf, std::min(n, kMaxCall));
    if (k >= 0) {
      got = static_cast<std::size_t>(k);
      return true;
    }
    if (errno != EINTR) return Fail(f, "read", errno);
  }
}

bool Seek(File& file, std::uint64_t at, Failure& f) {
  return ::lseek(Fd(file), static_cast<off_t>(at), SEEK_SET) >= 0 || Fail(f, "read", errno);
}

std::uint64_t ConsoleSizeAtStart() { return g_consoleSize; }

std::size_t SpareDescriptors() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  // Those held now, as /proc lists them; without /proc, as if none. One
  // that cannot even be listed for want of a descriptor leaves none.
  std::size_t held = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) held += e->d_name[0] != '.';
    ::closedir(d);
    if (held > 0) --held;  // the listing's own
  } else if (errno == EMFILE || errno == ENFILE) {
    return 0;
  }
  const std::size_t cap = static_cast<std::size_t>(limit.rlim_cur);
  return cap > held ? cap - held : 0;
}

unsigned Cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // More cores than the set holds, or no answer: every core online.
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {

long Sleeps() {
  struct rusage use;
  return ::getrusage(RUSAGE_THREAD, &use) == 0 ? use.ru_nvcsw : 0;
}

}  // namespace

void OpenTimer::Start() {
  sleeps_ = Sleeps();
  start_ = std::chrono::steady_clock::now();
}

bool OpenTimer::Waited() const {
  return std::chrono::steady_clock::now() - start_ > kSlowOpen && Sleeps() != sleeps_;
}

bool OpenNamed(const std::string& path, File& file, Failure& f) {
  // O_NONBLOCK: a FIFO is turned away below, not waited on for a writer.
  file = File(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  struct stat st;
  if (!file.ok() || ::fstat(Fd(file), &st) != 0) return Fail(f, "open", errno);
  if (S_ISDIR(st.st_mode)) return Fail(f, "open", EISDIR);
  if (!S_ISREG(st.st_mode)) return FailWith(f, "open", "not a regular file");
  return true;
}

bool IsConsoleFile(std::uint64_t dev, std::uint64_t ino) {
  return g_consoleIsFile && dev == g_consoleDev && ino == g_consoleIno;
}

std::unique_ptr<OutputFile> OpenOutput(const File& base, const std::string& full,
                                       std::string_view output, Failure& f) {
  // The path resolved as the system would, links and all, but for links the
  // walk may not follow; the last element opened the way an in-place write
  // would open it, without truncating: a file nobody may write is refused
  // before anything changes, and a FIFO without a reader fails here (ENXIO)
  // instead of blocking. Through links the file they lead to is replaced,
  // and the links stay.
  PathWalk walk(base, FolderText(full), output);
  if (!walk.ToLast(f)) {
    // A folder on the way is missing: name the folder, as the failed
    // creation of the new file in it would.
    if (f.code) f.path = walk.missed().empty() ? FolderPart(f.path, PathStyle::kPosix) : walk.missed();
    return nullptr;
  }
  File probe;
  int err = 0;
  if (!OpenLast(walk, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, probe, err, f)) {
    // A link leads into a folder that is missing: name it, as above.
    if (f.code && !walk.missed().empty()) f.path = walk.missed();
    return nullptr;
  }
  // Whose the target is, and where: an output that another user put where
  // others may write is not theirs to receive. Their FIFO or device would
  // be streamed the merge, and their file's owner, mode, ACL and attributes,
  // kept, would hand it to them: the first is refused, the second replaced
  // by a file of the runner's own that keeps nothing of theirs.
  struct stat where, old = {};
  if (::fstat(walk.dir(), &where) != 0) return Refuse(f, errno);
  bool planted = false;
  if (probe.ok()) {
    if (::fstat(Fd(probe), &old) != 0) return Refuse(f, errno);
    planted = PlantedByAnother(where, old);
  } else if ((err == EACCES || err == ENXIO) &&
             ::fstatat(walk.dir(), walk.name().c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    // The system refused it: a FIFO for want of a reader, a file for want
    // of rights. Another user's FIFO or device is refused for what it is;
    // another user's file is replaced all the same where the folder allows
    // it, as its rights are theirs, kept no more than the rest.
    const bool node = S_ISFIFO(old.st_mode) || S_ISCHR(old.st_mode) || S_ISBLK(old.st_mode);
    planted = (node || (S_ISREG(old.st_mode) && err == EACCES)) && PlantedByAnother(where, old);
  }
  if (planted && !S_ISREG(old.st_mode)) {
    FailWith(f, "open", kNotWrittenInto);
    return nullptr;
  }
  if (probe.ok() && !S_ISREG(old.st_mode)) {
    // A device or a FIFO is written as it is: a file in its place would
    // cut off whoever reads it, and as root even swap a device node.
    const int flags = ::fcntl(Fd(probe), F_GETFL);
    if (flags < 0 || ::fcntl(Fd(probe), F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return Refuse(f, errno);
    }
    return std::make_unique<PosixOutput>(std::move(probe));
  }
  if (!probe.ok() && !planted) {
    if (err == EISDIR) {
      FailWith(f, "open", "is a directory");
      return nullptr;
    }
    // Else nothing is there yet, or a link leads where nothing is yet.
    if (err != ENOENT) return Refuse(f, err);
  }
  const bool exists = probe.ok() || planted;

  // The folder: the temporary is made, named and renamed in it, and it is
  // flushed after the rename, which needs it open for reading.
  const std::string folder = walk.folder() == "/" ? "/" : walk.folder() + "/";
  const std::string& name = walk.name();
  File dir(::openat(walk.dir(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat dirSt;
  if (!dir.ok() || ::fstat(Fd(dir), &dirSt) != 0) {
    const int err = errno;
    f.path = folder;
    return Refuse(f, err,
                  err == EACCES ? "the folder may not be read, which flushing the new output needs"
                                : "");
  }
  if (exists) {
    const uid_t me = ::geteuid();
    if ((dirSt.st_mode & S_ISVTX) != 0 && me != 0 && old.st_uid != me && dirSt.st_uid != me) {
      return Refuse(f, EPERM,
                    "it belongs to another user, and in this sticky folder only its owner may "
                    "replace it");
    }
    if (IsMountPoint(Fd(dir), name.c_str(), dirSt)) {
      return Refuse(f, EBUSY, "it is a mount point, which cannot be replaced");
    }
  }
  SweepAbandoned(Fd(dir));

  // A named temporary that replaces a file of the runner's starts with no
  // more than the old file grants its owner.
  const bool keep = probe.ok() && !planted;
  std::string tempName;
  err = 0;
  File temp =
      MakeTemp(Fd(dir), keep ? old.st_mode & kNamedTempMode : kNamedTempMode, tempName, err);
  if (!temp.ok()) {
    f.path = folder;
    return Refuse(f, err,
                  err == EACCES || err == EPERM ? kNoNewFile : "");
  }
  if (keep) {
    KeepOwnerAndMode(Fd(probe), Fd(temp), old);
  } else if (!tempName.empty()) {
    GrantAsNew(Fd(dir), Fd(temp));
  }
  return std::make_unique<PosixOutput>(std::move(temp), std::move(dir), folder, name,
                                       std::move(tempName));
}

std::vector<std::string> Start(int argc, char** argv) {
  // A file-size limit must show as a failed write, not end the run.
  std::signal(SIGXFSZ, SIG_IGN);
  struct sigaction ending = {};
  ending.sa_handler = OnEndingSignal;
  ending.sa_mask = EndingSignals();
  for (const int sig : kEndingSignals) {
    struct sigaction old;
    // A signal the caller ignores (a job started with nohup) stays ignored.
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
      ::sigaction(sig, &ending, nullptr);
    }
  }
  StartConsole();
  struct stat out;
  if (::fstat(STDOUT_FILENO, &out) == 0 && S_ISREG(out.st_mode)) {
    g_consoleIsFile = true;
    g_consoleDev = out.st_dev;
    g_consoleIno = out.st_ino;
    g_consoleSize = static_cast<std::uint64_t>(out.st_size);
  }
  return std::vector<std::string>(argv, argv + argc);
}

bool ResolvePath(const std::string& path, std::string& full, std::error_code& err) {
  if (!path.empty() && path[0] == '/') {
    full = CleanSlashPath(path);
    return true;
  }
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      err = Code(static_cast<std::uint32_t>(errno));
      return false;
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  full = CleanSlashPath(cwd + "/" + path);
  return true;
}

// The folders that Windows starts programs in of its own accord (a script
// on a share, an elevated console) have no counterpart here.
std::vector<SystemFolder> SystemFolders() { return {}; }

}  // namespace lexiweave::sys

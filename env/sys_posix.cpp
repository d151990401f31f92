#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/paths.h"
#include "env/sys.h"
#include "env/text.h"

namespace lexiweave::sys {
namespace {

// How much more room a read asks for when the size is not known up front.
constexpr std::size_t kReadStep = 64 * 1024;

bool Fail(Failure& f, std::string_view op, int err) {
  f.op = op;
  f.reason = std::strerror(err);
  return false;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the close's own error (0 when none).
  int Close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// The file a chain of symbolic links ends at, so that replacing the output
// replaces what the link leads to and keeps the link.
std::string FollowLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= link.size()) return path;
    link.resize(static_cast<std::size_t>(n));
    path = link[0] == '/' ? link : std::string(SlashDirPart(path)) + link;
  }
  return path;
}

bool WriteAll(int fd, std::string_view data, int& err) {
  std::size_t done = 0;
  while (done < data.size()) {
    // Some kernels refuse single writes above 2 GiB.
    const std::size_t chunk = std::min<std::size_t>(data.size() - done, 1u << 30);
    const ssize_t k = ::write(fd, data.data() + done, chunk);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      err = k < 0 ? errno : EIO;
      return false;
    }
    done += static_cast<std::size_t>(k);
  }
  return true;
}

}  // namespace

bool ListDir(const std::string& full, std::vector<DirEntry>& out) {
  const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return false;
  }
  bool ok = true;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      ok = errno == 0;
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        ok = false;
        break;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  ::closedir(d);
  if (!ok) out.clear();
  return ok;
}

bool ReadWhole(const std::string& full, Text& text, Failure& f) {
  // O_NONBLOCK: a FIFO among the tables reads as empty instead of hanging.
  Fd fd(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return Fail(f, "open", errno);
  struct stat st;
  const bool regular = ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  const std::size_t expected = regular ? static_cast<std::size_t>(st.st_size) : 0;
  const std::size_t start = text.size();
  // Room for one byte more than the size: a read that comes back short of
  // it has met the end, and no further call is needed to see that.
  if (!text.Reserve(regular ? expected + 1 : kReadStep)) return Fail(f, "read", ENOMEM);
  while (true) {
    if (text.room() == 0 && !text.Reserve(kReadStep)) return Fail(f, "read", ENOMEM);
    // Linux reads at most 2 GiB less a page per call.
    const std::size_t ask = std::min<std::size_t>(text.room(), 1u << 30);
    const ssize_t k = ::read(fd.get(), text.end(), ask);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && errno == EAGAIN) break;
    if (k < 0) return Fail(f, "read", errno);
    if (k == 0) break;
    text.SetSize(text.size() + static_cast<std::size_t>(k));
    if (regular && static_cast<std::size_t>(k) < ask && text.size() - start == expected) break;
  }
  return true;
}

bool ReserveRegion(std::size_t size, Region& r) {
  // Aligned to huge pages and marked for them: a text of many megabytes then
  // costs a few hundred page faults instead of hundreds of thousands.
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (size > SIZE_MAX - 2 * kHuge) return false;
  size = (size + kHuge - 1) / kHuge * kHuge;
  void* p = ::mmap(nullptr, size + kHuge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (p == MAP_FAILED) return false;
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t aligned = (at + kHuge - 1) & ~std::uintptr_t{kHuge - 1};
  // The spare huge page goes back, what of it lies before the start and
  // what lies behind the end.
  if (aligned > at) ::munmap(p, aligned - at);
  ::munmap(reinterpret_cast<char*>(aligned) + size, kHuge - (aligned - at));
  r.base = reinterpret_cast<char*>(aligned);
  r.reserved = size;
  r.usable = 0;
#ifdef MADV_HUGEPAGE
  ::madvise(r.base, size, MADV_HUGEPAGE);
#endif
  return true;
}

bool ExtendRegion(Region& r, std::size_t usable) {
  if (usable <= r.usable) return true;
  if (::mprotect(r.base + r.usable, usable - r.usable, PROT_READ | PROT_WRITE) != 0) return false;
  r.usable = usable;
  return true;
}

void ReleaseRegion(Region& r) {
  if (r.base != nullptr) ::munmap(r.base, r.reserved);
  r = Region{};
}

bool ReplaceWhole(const std::string& full, std::string_view data, Failure& f) {
  const std::string target = FollowLinks(full);
  // Probe the way an in-place write would open it, without truncating, so
  // that a file nobody may write is refused before anything changes.
  struct stat old;
  bool existed = false;
  {
    Fd probe(::open(target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (probe.get() >= 0) {
      existed = ::fstat(probe.get(), &old) == 0;
    } else if (errno == EISDIR) {
      f.op = "open";
      f.reason = "is a directory";
      return false;
    } else if (errno != ENOENT) {
      return Fail(f, "open", errno);
    }
  }

  // Named after the process, so that runs side by side never meet; a name
  // left by a killed run of the same number is passed over.
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = target + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt) + ".tmp";
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Fail(f, "open", errno);
  Fd out(fd);
  if (existed) {
    // The replacement keeps the old file's owner (where we may set it: only
    // root may give a file away) and permission bits; fchown goes first, as
    // it clears set-id bits.
    (void)!::fchown(out.get(), old.st_uid, old.st_gid);
    ::fchmod(out.get(), old.st_mode & 07777);
  }

  int err = 0;
  if (!WriteAll(out.get(), data, err)) {
    out.Close();
    ::unlink(tmp.c_str());
    return Fail(f, "write", err);
  }
  if ((err = out.Close()) != 0) {
    ::unlink(tmp.c_str());
    return Fail(f, "close", err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    err = errno;
    ::unlink(tmp.c_str());
    return Fail(f, "rename", err);
  }
  return true;
}

std::vector<std::string> Start(int argc, char** argv) {
  // A file-size limit must show as a failed write, not end the run.
  std::signal(SIGXFSZ, SIG_IGN);
  StartConsole();
  return std::vector<std::string>(argv, argv + argc);
}

bool ResolvePath(const std::string& path, std::string& full, std::string& reason) {
  if (!path.empty() && path[0] == '/') {
    full = CleanSlashPath(path);
    return true;
  }
  std::string cwd(4096, '\0');
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) {
      reason = std::strerror(errno);
      return false;
    }
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  full = CleanSlashPath(cwd + "/" + path);
  return true;
}

}  // namespace lexiweave::sys

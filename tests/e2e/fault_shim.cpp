// Preloaded into the Linux program by the end-to-end tests, to give it the
// answers of file systems that are hard to come by: one without unnamed
// temporary files, one whose folders cannot be flushed, or fail to be, and
// one that refuses a file's ACL.
//   LEXIWEAVE_FAULT_NO_TMPFILE=1      open(O_TMPFILE) fails with EOPNOTSUPP
//   LEXIWEAVE_FAULT_FSYNC_DIR=<errno> fsync of a folder fails with that errno
//   LEXIWEAVE_FAULT_READ=<name>:<n>   reads of a file whose path ends in
//                                     "/<name>" fail with EIO from byte <n> on
//   LEXIWEAVE_FAULT_ACL=<errno>       setting or removing a file's access ACL
//                                     (fsetxattr, fremovexattr) fails with it
//   LEXIWEAVE_FAULT_MARK=<path>       created once a fault was given, so that
//                                     a test knows the shim reached the call
// A program whose own symbols come first (a sanitizer's interceptors) never
// reaches the shim: the mark then stays missing.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Mark() {
  if (const char* mark = std::getenv("LEXIWEAVE_FAULT_MARK")) {
    using OpenFn = int (*)(const char*, int, ...);
    static const auto real = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open"));
    const int fd = real(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

bool RefuseTmpfile(int flags) {
  if ((flags & O_TMPFILE) != O_TMPFILE || std::getenv("LEXIWEAVE_FAULT_NO_TMPFILE") == nullptr) {
    return false;
  }
  Mark();
  errno = EOPNOTSUPP;
  return true;
}

using OpenAtFn = int (*)(int, const char*, int, ...);

int OpenAt(OpenAtFn real, int dir, const char* path, int flags, va_list args) {
  const bool withMode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  const mode_t mode = withMode ? va_arg(args, mode_t) : 0;
  return RefuseTmpfile(flags) ? -1 : real(dir, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int dir, const char* path, int flags, ...) {
  static const auto real = reinterpret_cast<OpenAtFn>(::dlsym(RTLD_NEXT, "openat"));
  va_list args;
  va_start(args, flags);
  const int fd = OpenAt(real, dir, path, flags, args);
  va_end(args);
  return fd;
}

int openat64(int dir, const char* path, int flags, ...) {
  static const auto real = reinterpret_cast<OpenAtFn>(::dlsym(RTLD_NEXT, "openat64"));
  va_list args;
  va_start(args, flags);
  const int fd = OpenAt(real, dir, path, flags, args);
  va_end(args);
  return fd;
}

int fsync(int fd) {
  struct stat st;
  const char* err = std::getenv("LEXIWEAVE_FAULT_FSYNC_DIR");
  if (err != nullptr && ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    Mark();
    errno = std::atoi(err);
    return -1;
  }
  using Fn = int (*)(int);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsync"));
  return real(fd);
}

// Whether a call on the attribute `name` is to fail, with errno set.
bool RefuseAcl(const char* name) {
  const char* err = std::getenv("LEXIWEAVE_FAULT_ACL");
  if (err == nullptr || std::strcmp(name, "system.posix_acl_access") != 0) return false;
  Mark();
  errno = std::atoi(err);
  return true;
}

int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  if (RefuseAcl(name)) return -1;
  using Fn = int (*)(int, const char*, const void*, size_t, int);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fsetxattr"));
  return real(fd, name, value, size, flags);
}

int fremovexattr(int fd, const char* name) {
  if (RefuseAcl(name)) return -1;
  using Fn = int (*)(int, const char*);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "fremovexattr"));
  return real(fd, name);
}

ssize_t read(int fd, void* buf, size_t n) {
  using Fn = ssize_t (*)(int, void*, size_t);
  static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "read"));
  const char* fault = std::getenv("LEXIWEAVE_FAULT_READ");
  const char* colon = fault != nullptr ? std::strrchr(fault, ':') : nullptr;
  if (colon == nullptr) return real(fd, buf, n);
  std::string name(1, '/');
  name.append(fault, colon);
  char path[4096];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t len = ::readlink(self.c_str(), path, sizeof path);
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  const off_t from = std::atoll(colon + 1);
  if (len < static_cast<ssize_t>(name.size()) || at < 0 ||
      std::string(path + len - name.size(), name.size()) != name) {
    return real(fd, buf, n);
  }
  if (at >= from) {
    Mark();
    errno = EIO;
    return -1;
  }
  return real(fd, buf, std::min(n, static_cast<size_t>(from - at)));
}

}  // extern "C"

// A slow file system of our own: mounts a source folder onto a mount point,
// passing everything through, but waits a fixed delay before every open
// (create too) and every listing, as a network share or a virus scanner makes
// a user wait. scripts/bench times lexiweave on it against floors that read
// the same files; the end-to-end tests run the program on it.
//
//   lexiweave_slowfs [--delay-us N] [--threads N] [--allow-other] SOURCE MOUNTPOINT
//
// --allow-other lets users other than the one who mounted it in (as root,
// or where /etc/fuse.conf has user_allow_other): the tests stage a second
// user there. Runs in the foreground until unmounted (fusermount3 -u,
// umount). Exit status 0 after an unmount, 2 for bad arguments, 3 when the
// system refused the mount (no /dev/fuse, no right to mount), 1 for
// anything else.
//
// The daemon works in SOURCE (its working directory), so a path from the
// kernel, "/a/b.csv", is "a/b.csv" here; an open file or folder is served
// through its own descriptor, which also keeps a file that was unlinked or
// renamed over while open readable to its end.
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

namespace {

std::chrono::microseconds g_delay{1000};

// Each request is served on a thread of its own and holds no lock of ours:
// many programs, or one with many threads, wait out their delays together.
void Wait() {
  if (g_delay.count() > 0) std::this_thread::sleep_for(g_delay);
}

const char* Rel(const char* path) { return path[1] == '\0' ? "." : path + 1; }

// libfuse wants a failure as a negative errno.
int Result(int rc) { return rc < 0 ? -errno : 0; }

int Fd(const fuse_file_info* fi) { return static_cast<int>(fi->fh); }

int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  if (fi != nullptr) return Result(::fstat(Fd(fi), st));
  return Result(::fstatat(AT_FDCWD, Rel(path), st, AT_SYMLINK_NOFOLLOW));
}

int Access(const char* path, int mask) { return Result(::faccessat(AT_FDCWD, Rel(path), mask, 0)); }

int Readlink(const char* path, char* buf, size_t size) {
  const ssize_t n = ::readlink(Rel(path), buf, size - 1);
  if (n < 0) return -errno;
  buf[n] = '\0';
  return 0;
}

int Mkdir(const char* path, mode_t mode) { return Result(::mkdir(Rel(path), mode)); }
int Unlink(const char* path) { return Result(::unlink(Rel(path))); }
int Rmdir(const char* path) { return Result(::rmdir(Rel(path))); }
int Symlink(const char* to, const char* path) { return Result(::symlink(to, Rel(path))); }
int Link(const char* from, const char* to) { return Result(::link(Rel(from), Rel(to))); }

int Rename(const char* from, const char* to, unsigned int flags) {
  return Result(::renameat2(AT_FDCWD, Rel(from), AT_FDCWD, Rel(to), flags));
}

int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  if (fi != nullptr) return Result(::fchmod(Fd(fi), mode));
  return Result(::chmod(Rel(path), mode));
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  if (fi != nullptr) return Result(::fchown(Fd(fi), uid, gid));
  return Result(::lchown(Rel(path), uid, gid));
}

int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  if (fi != nullptr) return Result(::ftruncate(Fd(fi), size));
  return Result(::truncate(Rel(path), size));
}

int Utimens(const char* path, const struct timespec tv[2], fuse_file_info* fi) {
  if (fi != nullptr) return Result(::futimens(Fd(fi), tv));
  return Result(::utimensat(AT_FDCWD, Rel(path), tv, AT_SYMLINK_NOFOLLOW));
}

int Open(const char* path, fuse_file_info* fi) {
  Wait();
  const int fd = ::open(Rel(path), fi->flags);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  Wait();
  const int fd = ::open(Rel(path), fi->flags, mode);
  if (fd < 0) return -errno;
  fi->fh = static_cast<uint64_t>(fd);
  return 0;
}

int Read(const char*, char* buf, size_t size, off_t at, fuse_file_info* fi) {
  // The kernel takes anything short of `size` for the end of the file.
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(Fd(fi), buf + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int Write(const char*, const char* buf, size_t size, off_t at, fuse_file_info* fi) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(Fd(fi), buf + done, size - done, at + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    done += static_cast<size_t>(n);
  }
  return static_cast<int>(done);
}

int Statfs(const char* path, struct statvfs* st) { return Result(::statvfs(Rel(path), st)); }

// Called at every close of the file: a failure that the source file system
// reports only when a descriptor closes reaches the program's close. The
// descriptor itself lives until Release.
int Flush(const char*, fuse_file_info* fi) { return Result(::close(::dup(Fd(fi)))); }

// The kernel ignores what a release returns.
int Release(const char*, fuse_file_info* fi) {
  ::close(Fd(fi));
  return 0;
}

int Fsync(const char*, int dataOnly, fuse_file_info* fi) {
  return Result(dataOnly != 0 ? ::fdatasync(Fd(fi)) : ::fsync(Fd(fi)));
}

int Setxattr(const char* path, const char* name, const char* value, size_t size, int flags) {
  return Result(::lsetxattr(Rel(path), name, value, size, flags));
}

int Getxattr(const char* path, const char* name, char* value, size_t size) {
  const ssize_t n = ::lgetxattr(Rel(path), name, value, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Listxattr(const char* path, char* list, size_t size) {
  const ssize_t n = ::llistxattr(Rel(path), list, size);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Removexattr(const char* path, const char* name) {
  return Result(::lremovexattr(Rel(path), name));
}

DIR* Dir(const fuse_file_info* fi) { return reinterpret_cast<DIR*>(fi->fh); }

int Opendir(const char* path, fuse_file_info* fi) {
  Wait();
  DIR* d = ::opendir(Rel(path));
  if (d == nullptr) return -errno;
  fi->fh = reinterpret_cast<uint64_t>(d);
  return 0;
}

// The whole listing in one call, which libfuse keeps and hands out by offset.
int Readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi,
            fuse_readdir_flags) {
  DIR* d = Dir(fi);
  ::rewinddir(d);
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) return -errno;
    struct stat st = {};
    st.st_ino = e->d_ino;
    st.st_mode = static_cast<mode_t>(DTTOIF(e->d_type));
    if (fill(buf, e->d_name, &st, 0, static_cast<fuse_fill_dir_flags>(0)) != 0) return -ENOMEM;
  }
}

int Releasedir(const char*, fuse_file_info* fi) {
  ::closedir(Dir(fi));
  return 0;
}

int Fsyncdir(const char*, int dataOnly, fuse_file_info* fi) {
  const int fd = ::dirfd(Dir(fi));
  return Result(dataOnly != 0 ? ::fdatasync(fd) : ::fsync(fd));
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  // The source's inode numbers, as programs that compare files see them.
  cfg->use_ino = 1;
  // Served by descriptor, an open file needs no name: one unlinked or
  // renamed over while open goes at once, with no hidden file left behind
  // in its folder for a while.
  cfg->nullpath_ok = 1;
  cfg->hard_remove = 1;
  return nullptr;
}

fuse_operations Operations() {
  fuse_operations ops = {};
  ops.getattr = Getattr;
  ops.readlink = Readlink;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.symlink = Symlink;
  ops.rename = Rename;
  ops.link = Link;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.truncate = Truncate;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.statfs = Statfs;
  ops.flush = Flush;
  ops.release = Release;
  ops.fsync = Fsync;
  ops.setxattr = Setxattr;
  ops.getxattr = Getxattr;
  ops.listxattr = Listxattr;
  ops.removexattr = Removexattr;
  ops.opendir = Opendir;
  ops.readdir = Readdir;
  ops.releasedir = Releasedir;
  ops.fsyncdir = Fsyncdir;
  ops.init = Init;
  ops.access = Access;
  ops.create = Create;
  ops.utimens = Utimens;
  return ops;
}

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "lexiweave_slowfs: %s\n"
               "usage: lexiweave_slowfs [--delay-us N] [--threads N] [--allow-other] SOURCE "
               "MOUNTPOINT\n"
               "  mounts SOURCE on MOUNTPOINT, waiting N microseconds (1000) before every\n"
               "  open and every listing, with up to N threads (128) serving requests;\n"
               "  --allow-other lets other users in.\n"
               "  Runs until unmounted (fusermount3 -u MOUNTPOINT).\n",
               why);
  std::exit(2);
}

unsigned long Number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || text[0] == '-') Usage("not a number");
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long threads = 128;
  bool allowOther = false;
  std::string source, mountpoint;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--delay-us" && i + 1 < argc) {
      g_delay = std::chrono::microseconds(Number(argv[++i]));
    } else if (a == "--threads" && i + 1 < argc) {
      threads = Number(argv[++i]);
      if (threads == 0) Usage("--threads takes 1 or more");
    } else if (a == "--allow-other") {
      allowOther = true;
    } else if (!a.empty() && a[0] != '-' && source.empty()) {
      source = a;
    } else if (!a.empty() && a[0] != '-' && mountpoint.empty()) {
      mountpoint = a;
    } else {
      Usage("bad argument");
    }
  }
  if (mountpoint.empty()) Usage("SOURCE and MOUNTPOINT are needed");
  char* real = ::realpath(mountpoint.c_str(), nullptr);
  if (real == nullptr) {
    std::fprintf(stderr, "lexiweave_slowfs: %s: %s\n", mountpoint.c_str(), std::strerror(errno));
    return 1;
  }
  mountpoint = real;
  std::free(real);
  // The kernel has applied the caller's umask to a new file's mode already.
  ::umask(0);
  // Before the mount, so that a mount over SOURCE itself still reaches it.
  if (::chdir(source.c_str()) != 0) {
    std::fprintf(stderr, "lexiweave_slowfs: %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }

  // The kernel checks permissions as on any disk, so root reads what it
  // reads there and a user only what the modes allow.
  const std::string options =
      std::string(allowOther ? "allow_other," : "") +
      "default_permissions,fsname=lexiweave_slowfs,subtype=lexiweave_slowfs";
  const char* fuseArgv[] = {"lexiweave_slowfs", "-o", options.c_str()};
  fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(fuseArgv));
  const fuse_operations ops = Operations();
  fuse* fs = fuse_new(&args, &ops, sizeof ops, nullptr);
  if (fs == nullptr) {
    std::fprintf(stderr, "lexiweave_slowfs: cannot set up the file system\n");
    return 1;
  }
  // libfuse prints the system's reason on stderr.
  if (fuse_mount(fs, mountpoint.c_str()) != 0) {
    std::fprintf(stderr, "lexiweave_slowfs: cannot mount on %s\n", mountpoint.c_str());
    fuse_destroy(fs);
    return 3;
  }
  fuse_session* session = fuse_get_session(fs);
  if (fuse_set_signal_handlers(session) != 0) {
    std::fprintf(stderr, "lexiweave_slowfs: cannot set signal handlers\n");
    fuse_unmount(fs);
    fuse_destroy(fs);
    return 1;
  }
  // As many threads as requests may wait at once, and all of them kept: a
  // thread that ends when idle would be made again for the next burst. One
  // device descriptor per thread spares them a shared queue.
  fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, static_cast<unsigned>(threads));
  fuse_loop_cfg_set_idle_threads(loop, static_cast<unsigned>(threads));
  fuse_loop_cfg_set_clone_fd(loop, 1);
  const int rc = fuse_loop_mt(fs, loop);
  fuse_loop_cfg_destroy(loop);
  if (rc != 0) std::fprintf(stderr, "lexiweave_slowfs: the request loop failed (%d)\n", rc);
  fuse_remove_signal_handlers(session);
  fuse_unmount(fs);
  fuse_destroy(fs);
  return rc == 0 ? 0 : 1;
}

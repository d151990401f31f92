#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "env/paths.h"
#include "env/sys.h"

namespace lexiweave::sys {
namespace {

// Linux moves at most 2 GiB less a page per call, some kernels less.
constexpr std::size_t kMaxCall = std::size_t{1} << 30;

// Writeback is started as the output grows, a step at a time, so that the
// final flush has little left to wait for; but only for bytes well behind
// the write position: started right behind it, the writeback slowed the
// writes themselves (a 500 MB table: 0.68 s instead of 0.48 s, median of 5).
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;
constexpr std::uint64_t kWritebackLag = std::uint64_t{16} << 20;

bool Fail(Failure& f, std::string_view op, int err) {
  f.op = op;
  f.reason = std::strerror(err);
  return false;
}

bool FailWith(Failure& f, std::string_view op, std::string_view reason) {
  f.op = op;
  f.reason = reason;
  return false;
}

int Fd(const File& file) { return static_cast<int>(file.get()); }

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

// Larger writes took longer per byte here, now and then several times
// longer (a 2 GB table: 3.0 s in 4 MiB writes, 2.0 s in 1 MiB ones, median of
// 5), as the system found room in its cache for bigger pieces at a time.
constexpr std::size_t kMaxWrite = std::size_t{1} << 20;

bool WriteAll(int fd, std::string_view data, int& err) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t k = ::write(fd, data.data() + done, std::min(data.size() - done, kMaxWrite));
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

struct Output {
  File file;
  std::string target;
  std::string temp;  // empty when the target itself is written (a device or FIFO)
  std::uint64_t pos = 0;
  std::uint64_t end = 0;     // the furthest byte ever written
  std::uint64_t queued = 0;  // up to where writeback has been started
};

std::uint32_t File::Close() {
  if (h_ == -1) return 0;
  const int fd = static_cast<int>(h_);
  h_ = -1;
  return ::close(fd) == 0 ? 0 : static_cast<std::uint32_t>(errno);
}

bool ListDir(const std::string& full, std::vector<DirEntry>& out, Failure& f) {
  const int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(f, "list", errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return Fail(f, "list", err);
  }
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
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone since it was listed
        err = errno;
        break;
      }
      isDir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), isDir});
  }
  // Closing a directory that was read to its end loses nothing.
  ::closedir(d);
  if (err == 0) return true;
  out.clear();
  return Fail(f, "list", err);
}

bool OpenTable(const std::string& full, File& file, Failure& f) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer before it can be
  // turned away below.
  file = File(::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st;
  if (!file.ok()) {
    const int err = errno;
    // A socket cannot be opened at all; say what it is rather than ENXIO.
    if (::stat(full.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
      return FailWith(f, "open", "not a regular file");
    }
    return Fail(f, "open", err);
  }
  if (::fstat(Fd(file), &st) != 0) return Fail(f, "open", errno);
  // A directory is let through: its read fails, and says so.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    file.Close();
    return FailWith(f, "open", "not a regular file");
  }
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

void OutputCloser::operator()(Output* out) const {
  if (out == nullptr) return;
  out->file.Close();
  // Unfinished: the temporary file is all there is to undo.
  if (!out->temp.empty()) ::unlink(out->temp.c_str());
  delete out;
}

OutputPtr OpenOutput(const std::string& full, Failure& f) {
  // Every failure here is the open's.
  const auto refuse = [&f](int err) {
    Fail(f, "open", err);
    return OutputPtr();
  };
  OutputPtr out(new Output);
  out->target = FollowLinks(full);
  // Probe the way an in-place write would open it, without truncating, so
  // that a file nobody may write is refused before anything changes. A FIFO
  // without a reader fails here (ENXIO) instead of blocking.
  struct stat old;
  bool existed = false;
  {
    File probe(::open(out->target.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!probe.ok()) {
      if (errno == EISDIR) {
        FailWith(f, "open", "is a directory");
        return nullptr;
      }
      if (errno != ENOENT) return refuse(errno);
    } else {
      if (::fstat(Fd(probe), &old) != 0) return refuse(errno);
      existed = true;
      if (!S_ISREG(old.st_mode)) {
        // A device or a FIFO is written as it is: a file in its place would
        // cut off whoever reads it, and as root even swap a device node.
        const int flags = ::fcntl(Fd(probe), F_GETFL);
        if (flags < 0 || ::fcntl(Fd(probe), F_SETFL, flags & ~O_NONBLOCK) != 0) {
          return refuse(errno);
        }
        out->file = std::move(probe);
        return out;
      }
    }
  }

  // Beside the target, so that the rename stays on one file system; the
  // leading "." keeps every walk (this program's included) from reading it.
  // Named after the process, so that runs side by side never meet; a name
  // left by a killed run of the same number is passed over.
  const std::string_view dir = SlashDirPart(out->target);
  const std::string_view name = std::string_view(out->target).substr(dir.size());
  for (int attempt = 0; attempt < 100; ++attempt) {
    out->temp.assign(dir).append(".").append(name).append(".");
    out->temp.append(std::to_string(::getpid())).append("-").append(std::to_string(attempt));
    out->temp.append(".tmp");
    // 0666 less the umask, as any program's new file.
    out->file = File(::open(out->temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666));
    if (out->file.ok() || errno != EEXIST) break;
  }
  if (!out->file.ok()) {
    const int err = errno;
    out->temp.clear();
    return refuse(err);
  }
  if (existed) {
    // The replacement keeps the old file's owner and group where we may set
    // them: only root may give a file away, but any member of the group may
    // hand it to that group, so the group is tried alone when both are
    // refused. Refusals are deliberate: the content is what was asked for.
    // fchown goes first, as it clears set-id bits.
    if (::fchown(Fd(out->file), old.st_uid, old.st_gid) != 0) {
      (void)!::fchown(Fd(out->file), static_cast<uid_t>(-1), old.st_gid);
    }
    // Our own new file: the owner may always set its mode.
    (void)::fchmod(Fd(out->file), old.st_mode & 07777);
  }
  return out;
}

bool Write(Output& out, std::string_view data, Failure& f) {
  int err = 0;
  if (!WriteAll(Fd(out.file), data, err)) return Fail(f, "write", err);
  out.pos += data.size();
  out.end = std::max(out.end, out.pos);
#ifdef SYNC_FILE_RANGE_WRITE
  if (!out.temp.empty() && out.pos >= out.queued + kWritebackLag + kWritebackStep) {
    const std::uint64_t upTo = out.pos - kWritebackLag;
    // Only a hint to start writing back; fdatasync at the end reports errors.
    (void)::sync_file_range(Fd(out.file), static_cast<off_t>(out.queued),
                            static_cast<off_t>(upTo - out.queued), SYNC_FILE_RANGE_WRITE);
    out.queued = upTo;
  }
#endif
  return true;
}

bool Rewind(Output& out, std::uint64_t size, Failure& f) {
  if (size >= out.pos) return true;
  if (::lseek(Fd(out.file), static_cast<off_t>(size), SEEK_SET) < 0) return Fail(f, "write", errno);
  out.pos = size;
  out.queued = std::min(out.queued, size);
  return true;
}

bool Finish(OutputPtr out, Failure& f) {
  if (out->temp.empty()) {
    const std::uint32_t err = out->file.Close();
    return err == 0 || Fail(f, "close", static_cast<int>(err));
  }
  const int fd = Fd(out->file);
  if (out->end > out->pos && ::ftruncate(fd, static_cast<off_t>(out->pos)) != 0) {
    return Fail(f, "write", errno);
  }
  // Durable before it replaces the old output: a crash of the system must
  // leave the one or the other whole.
  if (::fdatasync(fd) != 0) return Fail(f, "flush", errno);
  if (const std::uint32_t err = out->file.Close(); err != 0) {
    return Fail(f, "close", static_cast<int>(err));
  }
  if (::rename(out->temp.c_str(), out->target.c_str()) != 0) return Fail(f, "rename", errno);
  out->temp.clear();
  // The rename itself lives in the folder, which has to reach the disk too.
  const std::string_view dirPart = SlashDirPart(out->target);
  const std::string dir = dirPart.empty() ? "." : std::string(dirPart);
  File folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.ok() || ::fsync(Fd(folder)) != 0) return Fail(f, "flush", errno);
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

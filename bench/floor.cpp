// What reading the tables costs at the least: the files of a list, each
// opened, read to its end and closed, and nothing else (no listing, no
// cleaning, no output). scripts/bench times lexiweave against it.
//
//   lexiweave_bench_floor --mode serial LIST       one file at a time
//   lexiweave_bench_floor --mode threads -n N LIST N threads, each taking the
//                                                  next file of the list
//   lexiweave_bench_floor --mode uring -n N LIST   N files in flight through
//                                                  one io_uring, one thread
//   ... --mode uring --async-open -n N LIST        the same, every open sent to
//                                                  the kernel's worker threads
//   ... --mode uring -n N --out FILE LIST          the same, and every byte read
//                                                  written to FILE, gathered a
//                                                  MiB at a time, then made
//                                                  durable: the least a merge
//                                                  that must survive a crash pays
//
// io_uring first tries an open in the submitting call itself, and succeeds
// there whenever the path is in the kernel's cache; on a FUSE mount whose
// names are cached (for a second, by default) the file system's own open
// then runs right there, one at a time: on the bench's slow file system,
// 2,000 files took 1.0 s that way against 0.25 s with --async-open, while on
// the page cache the workers only add their cost.
//
// LIST holds one path a line, relative to the working directory. Prints
// "files=F bytes=B", what it read, so that a bench can see it read them all;
// exits with 1 at the first call that fails, saying which, and 2 for bad
// arguments.
#include <liburing.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

// Most tables fit in one read; a bigger one takes more.
constexpr std::size_t kBuffer = 64 * 1024;

struct Totals {
  std::uint64_t files = 0, bytes = 0;
};

std::atomic<bool> g_failed{false};

bool Fail(const char* call, const std::string& path, int err) {
  // One line, even when threads fail together.
  if (!g_failed.exchange(true)) {
    std::fprintf(stderr, "lexiweave_bench_floor: %s %s: %s\n", call, path.c_str(),
                 std::strerror(err));
  }
  return false;
}

bool ReadOne(const std::string& path, char* buf, Totals& t) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open", path, errno);
  while (true) {
    const ssize_t n = ::read(fd, buf, kBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Fail("read", path, err);
    }
    if (n == 0) break;
    t.bytes += static_cast<std::uint64_t>(n);
  }
  if (::close(fd) != 0) return Fail("close", path, errno);
  ++t.files;
  return true;
}

Totals Serial(const std::vector<std::string>& files) {
  std::vector<char> buf(kBuffer);
  Totals t;
  for (const std::string& path : files) {
    if (!ReadOne(path, buf.data(), t)) break;
  }
  return t;
}

Totals Threads(const std::vector<std::string>& files, unsigned n) {
  std::atomic<std::size_t> next{0};
  std::vector<Totals> each(n);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::vector<char> buf(kBuffer);
      for (std::size_t k; !g_failed && (k = next++) < files.size();) {
        if (!ReadOne(files[k], buf.data(), each[i])) break;
      }
    });
  }
  Totals t;
  for (unsigned i = 0; i < n; ++i) {
    threads[i].join();
    t.files += each[i].files;
    t.bytes += each[i].bytes;
  }
  return t;
}

// Each of the N slots carries one file through open, reads and close; a
// request's user data names its slot and its step. A close is sent together
// with the next file's open, so N opens or reads are always in flight, and
// all that the completions of one wait ask for goes in one submission.
class Ring {
 public:
  Ring(const std::vector<std::string>& files, unsigned n, bool asyncOpen, int out)
      : files_(files), slots_(n), bufs_(std::size_t{n} * kBuffer), asyncOpen_(asyncOpen), out_(out) {
    if (out_ >= 0) gather_.reserve(kGather);
  }

  bool Run(Totals& t) {
    // Room for an open or a read and a close from every slot at once.
    const int rc = io_uring_queue_init(2 * static_cast<unsigned>(slots_.size()), &ring_, 0);
    if (rc < 0) return Fail("io_uring_queue_init", "", -rc);
    // An open that cannot finish at once (on FUSE, say), and a read that
    // must wait, go to the kernel's worker threads, by default 4 a core for
    // files: as many as there are slots, or N would not be in flight.
    const unsigned n = static_cast<unsigned>(slots_.size());
    // Where the kernel cannot be told (before 5.15), it keeps its own bounds,
    // as it does for lexiweave.
    unsigned workers[2] = {n, n};
    (void)io_uring_register_iowq_max_workers(&ring_, workers);
    bool ok = true;
    for (std::size_t s = 0; s < slots_.size() && ok; ++s) ok = Start(s);
    while (ok && busy_ > 0) {
      const int sent = io_uring_submit_and_wait(&ring_, 1);
      if (sent < 0 && sent != -EINTR) ok = Fail("io_uring_submit_and_wait", "", -sent);
      io_uring_cqe* cqe = nullptr;
      unsigned seen = 0, head = 0;
      io_uring_for_each_cqe(&ring_, head, cqe) {
        ++seen;
        if (ok) ok = Done(cqe->user_data, cqe->res);
      }
      io_uring_cq_advance(&ring_, seen);
    }
    io_uring_queue_exit(&ring_);
    if (ok && out_ >= 0) ok = Flush() && (::fdatasync(out_) == 0 || Fail("fdatasync", "--out", errno));
    t = totals_;
    return ok;
  }

 private:
  enum Step : std::uint64_t { kOpen, kRead, kClose };
  struct Slot {
    std::size_t file = 0;
    int fd = -1;
    std::uint64_t at = 0;
  };

  io_uring_sqe* Sqe(std::size_t slot, Step step) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    if (sqe == nullptr) {
      // Full: what waits goes now, which frees its entries.
      io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    if (sqe != nullptr) {
      io_uring_sqe_set_data64(sqe, slot * 4 + step);
      ++busy_;
    }
    return sqe;
  }

  // The slot's next file, if any is left.
  bool Start(std::size_t s) {
    if (next_ == files_.size()) return true;
    slots_[s] = Slot{next_++, -1, 0};
    io_uring_sqe* sqe = Sqe(s, kOpen);
    if (sqe == nullptr) return Fail("io_uring_get_sqe", files_[slots_[s].file], EBUSY);
    io_uring_prep_openat(sqe, AT_FDCWD, files_[slots_[s].file].c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (asyncOpen_) sqe->flags |= IOSQE_ASYNC;
    return true;
  }

  bool Read(std::size_t s) {
    io_uring_sqe* sqe = Sqe(s, kRead);
    if (sqe == nullptr) return Fail("io_uring_get_sqe", files_[slots_[s].file], EBUSY);
    io_uring_prep_read(sqe, slots_[s].fd, &bufs_[s * kBuffer], kBuffer, slots_[s].at);
    return true;
  }

  bool Done(std::uint64_t data, int res) {
    --busy_;
    const std::size_t s = data / 4;
    Slot& slot = slots_[s];
    const std::string& path = files_[slot.file];
    switch (static_cast<Step>(data % 4)) {
      case kOpen:
        if (res < 0) return Fail("open", path, -res);
        slot.fd = res;
        return Read(s);
      case kRead:
        if (res < 0) return Fail("read", path, -res);
        if (out_ >= 0 && !Gather(&bufs_[s * kBuffer], static_cast<std::size_t>(res))) return false;
        slot.at += static_cast<std::uint64_t>(res);
        totals_.bytes += static_cast<std::uint64_t>(res);
        // A read that fills the buffer may have more behind it; a shorter one
        // of a regular file is its end, as lexiweave takes it too (it stops at
        // the size the file had when opened), without a read that gives
        // nothing. The bench checks that every byte was read.
        if (res == static_cast<int>(kBuffer)) return Read(s);
        if (io_uring_sqe* sqe = Sqe(s, kClose)) {
          io_uring_prep_close(sqe, slot.fd);
        } else {
          return Fail("io_uring_get_sqe", path, EBUSY);
        }
        ++totals_.files;
        return Start(s);
      case kClose:
        // The slot may hold the next file by now: the close names no path.
        if (res < 0) return Fail("close", "(a file of the list)", -res);
        return true;
    }
    return true;
  }

  // Bytes read go out in the order they came, a MiB at a time, as a merge
  // gathers its output.
  static constexpr std::size_t kGather = std::size_t{1} << 20;
  bool Gather(const char* data, std::size_t n) {
    if (gather_.size() + n > kGather && !Flush()) return false;
    gather_.insert(gather_.end(), data, data + n);
    return true;
  }
  bool Flush() {
    std::size_t done = 0;
    while (done < gather_.size()) {
      const ssize_t k = ::pwrite(out_, gather_.data() + done, gather_.size() - done,
                                 static_cast<off_t>(written_ + done));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return Fail("pwrite", "--out", k < 0 ? errno : EIO);
      done += static_cast<std::size_t>(k);
    }
    written_ += done;
    gather_.clear();
    return true;
  }

  const std::vector<std::string>& files_;
  std::vector<Slot> slots_;
  std::vector<char> bufs_;
  bool asyncOpen_;
  int out_;
  std::vector<char> gather_;
  std::uint64_t written_ = 0;
  io_uring ring_{};
  std::size_t next_ = 0;
  std::size_t busy_ = 0;  // requests sent whose completion has not been seen
  Totals totals_;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "lexiweave_bench_floor: %s\n"
               "usage: lexiweave_bench_floor --mode serial|threads|uring [--async-open] [-n N]"
               " [--out FILE] LIST\n",
               why);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode, list, out;
  unsigned long n = 0;
  bool asyncOpen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--mode" && i + 1 < argc) {
      mode = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (a == "--async-open") {
      asyncOpen = true;
    } else if (a == "-n" && i + 1 < argc) {
      char* end = nullptr;
      n = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || n == 0 || n > 4096) Usage("-n takes 1 to 4096");
    } else if (!a.empty() && a[0] != '-' && list.empty()) {
      list = a;
    } else {
      Usage("bad argument");
    }
  }
  if (list.empty()) Usage("no list given");
  if (mode != "serial" && mode != "threads" && mode != "uring") {
    Usage("--mode: serial, threads or uring");
  }
  if (mode != "serial" && n == 0) Usage("-n N is needed");
  if (asyncOpen && mode != "uring") Usage("--async-open is for --mode uring");
  if (!out.empty() && mode != "uring") Usage("--out is for --mode uring");

  std::ifstream in(list);
  if (!in) {
    std::fprintf(stderr, "lexiweave_bench_floor: cannot read %s\n", list.c_str());
    return 1;
  }
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) files.push_back(std::move(line));
  }

  Totals t;
  if (mode == "serial") {
    t = Serial(files);
  } else if (mode == "threads") {
    t = Threads(files, static_cast<unsigned>(n));
  } else {
    int fd = -1;
    if (!out.empty()) {
      fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd < 0) {
        std::fprintf(stderr, "lexiweave_bench_floor: cannot make %s\n", out.c_str());
        return 1;
      }
    }
    Ring ring(files, static_cast<unsigned>(n), asyncOpen, fd);
    ring.Run(t);
    if (fd >= 0) ::close(fd);
  }
  if (g_failed) return 1;
  std::printf("files=%llu bytes=%llu\n", static_cast<unsigned long long>(t.files),
              static_cast<unsigned long long>(t.bytes));
  return 0;
}

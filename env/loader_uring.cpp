// Tables opened, checked, read and closed through io_uring: one system call
// sends the next steps of many tables and collects the ends of others, so a
// run that waits on its storage waits once for many tables, and on a page
// cache it makes a system call per many tables instead of five per table.
#include <liburing.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "env/sys.h"

namespace lexiweave::sys {
namespace {

// The steps of one table, each an operation of the ring.
enum Step : unsigned { kOpen, kRead, kClose };
constexpr unsigned kStepBits = 2;

// As opening a table by OpenTable: a FIFO must not wait for a writer.
constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW;

// The ring first tries an open within the call that sends it, one after
// another, and only one that would wait goes to the kernel's workers. On
// storage that makes every open wait, even one whose name the kernel holds
// (a network share, a FUSE mount), that is one open at a time: once sending
// opens took this long each, every open goes to the workers at once. On a
// page cache an open takes some microseconds, and handing it to a worker
// costs more than it. Opens are sent a few at first, twice as many each
// time they went quickly, so that finding out costs little.
constexpr auto kSlowOpen = std::chrono::microseconds(300);
constexpr unsigned kFirstOpens = 4;

class UringLoader final : public Loader {
 public:
  ~UringLoader() override {
    // Whatever is still in flight (the run stopped early) is waited for:
    // the ring writes into buffers that are about to go. What was not sent
    // goes as it is.
    for (const unsigned i : toOpen_) Finish(i);
    toOpen_.clear();
    while (inFlight_ > 0 && Reap(true)) {
    }
    for (Slot& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
    }
    io_uring_queue_exit(&ring_);
  }

  bool Init(unsigned depth) {
    // Each table has at most two operations in the ring at once: a step,
    // and the close of a table before it in its slot.
    if (io_uring_queue_init(4 * depth, &ring_, 0) != 0) return false;
    // Opens, reads and closes in the ring: Linux 5.6.
    bool ok = true;
    if (io_uring_probe* probe = io_uring_get_probe_ring(&ring_)) {
      for (const int op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE}) {
        ok = ok && io_uring_opcode_supported(probe, op);
      }
      io_uring_free_probe(probe);
    } else {
      ok = false;
    }
    if (!ok) {
      io_uring_queue_exit(&ring_);
      return false;
    }
    // As many of the kernel's workers as tables in flight; where the kernel
    // cannot be told, it keeps its own bounds.
    unsigned workers[2] = {depth, depth};
    (void)io_uring_register_iowq_max_workers(&ring_, workers);
    slots_.resize(depth);
    for (unsigned i = 0; i < depth; ++i) free_.push_back(depth - 1 - i);
    return true;
  }

  void Start(const File& dir, const std::string& full, std::string_view name, char* buf, std::size_t n,
             std::uint64_t tag) override {
    if (free_.empty()) {
      // More started than the depth: the caller keeps to it, but should it
      // not, the table is read the way threads read it.
      Done d;
      d.tag = tag;
      ReadHere(Fd(dir), full, std::string(name), buf, n, d);
      done_.push_back(std::move(d));
      return;
    }
    const unsigned i = free_.back();
    free_.pop_back();
    Slot& s = slots_[i];
    s = Slot();
    s.tag = tag;
    s.dir = Fd(dir);
    s.full = &full;
    s.name.assign(name);
    s.buf = buf;
    s.cap = n;
    toOpen_.push_back(i);
    ++inFlight_;
  }

  void Wait(std::vector<Done>& done) override {
    while (done_.empty() && inFlight_ > 0) {
      if (!Reap(false)) break;
    }
    for (Done& d : done_) done.push_back(std::move(d));
    done_.clear();
  }

 private:
  struct Slot {
    std::uint64_t tag = 0;
    int dir = -1;
    const std::string* full = nullptr;
    std::string name;
    char* buf = nullptr;
    std::size_t cap = 0, got = 0;
    int fd = -1;
    std::uint64_t size = 0;  // as the table had it when it was opened
  };

  static int Fd(const File& f) { return static_cast<int>(f.get()); }

  io_uring_sqe* Sqe(unsigned slot, Step step) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    while (sqe == nullptr) {
      // The ring is full of what was not sent yet: send it.
      (void)io_uring_submit(&ring_);
      sqe = io_uring_get_sqe(&ring_);
    }
    io_uring_sqe_set_data64(sqe, (std::uint64_t{slot} << kStepBits) | step);
    return sqe;
  }

  // Sends what waits, takes what is done. With `drain`, only for the ring's
  // own sake: nothing is handed on. False when the ring failed.
  bool Reap(bool drain) {
    // The opens to send now, sent alone first, to time them.
    unsigned opens = 0;
    while (!toOpen_.empty() && (async_ || opens < openBatch_)) {
      const unsigned i = toOpen_.front();
      toOpen_.pop_front();
      io_uring_sqe* sqe = Sqe(i, kOpen);
      io_uring_prep_openat(sqe, slots_[i].dir, slots_[i].name.c_str(), kFlags, 0);
      if (async_) sqe->flags |= IOSQE_ASYNC;
      ++opens;
    }
    const auto before = std::chrono::steady_clock::now();
    int sent = io_uring_submit(&ring_);
    if (!async_ && opens > 0) {
      if ((std::chrono::steady_clock::now() - before) / opens > kSlowOpen) {
        async_ = true;
      } else if (opens == openBatch_) {
        openBatch_ = std::min<unsigned>(2 * openBatch_, static_cast<unsigned>(slots_.size()));
      }
    }
    if (sent >= 0 && io_uring_cq_ready(&ring_) == 0) sent = io_uring_submit_and_wait(&ring_, 1);
    if (sent < 0 && sent != -EINTR && sent != -EBUSY) {
      Abandon();
      return false;
    }
    io_uring_cqe* cqe = nullptr;
    unsigned head = 0, seen = 0;
    // Steps sent from here on wait for the next call.
    std::vector<std::pair<std::uint64_t, int>>& got = got_;
    got.clear();
    io_uring_for_each_cqe(&ring_, head, cqe) {
      got.emplace_back(cqe->user_data, cqe->res);
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
    for (const auto& [data, res] : got) {
      const auto step = static_cast<Step>(data & ((1u << kStepBits) - 1));
      const auto slot = static_cast<unsigned>(data >> kStepBits);
      if (step == kClose) continue;  // a close that fails loses nothing read
      if (drain) {
        Slot& s = slots_[slot];
        if (step == kOpen && res >= 0) ::close(res);
        if (s.fd >= 0) ::close(s.fd);
        s.fd = -1;
        Finish(slot);
        continue;
      }
      Next(slot, step, res);
    }
    return true;
  }

  // The ring itself failed (out of memory in the kernel, say): every table
  // in flight is read the way threads read it.
  void Abandon() {
    toOpen_.clear();
    for (unsigned i = 0; i < slots_.size(); ++i) {
      if (std::find(free_.begin(), free_.end(), i) != free_.end()) continue;
      Slot& s = slots_[i];
      if (s.fd >= 0) ::close(s.fd);
      s.fd = -1;
      Done d;
      d.tag = s.tag;
      ReadHere(s.dir, *s.full, s.name, s.buf, s.cap, d);
      done_.push_back(std::move(d));
      Finish(i);
    }
  }

  void Next(unsigned i, Step step, int res) {
    Slot& s = slots_[i];
    switch (step) {
      case kOpen: {
        if (res == -ELOOP || res == -ENXIO) {
          // A link, for the walk that judges links; a socket, which says
          // what it is there.
          Done d;
          d.tag = s.tag;
          ReadHere(s.dir, *s.full, s.name, s.buf, s.cap, d);
          Hand(i, std::move(d));
          return;
        }
        if (res < 0) return Failed(i, "open", -res);
        s.fd = res;
        // Here, not in the ring: the ring hands a statx to a worker thread
        // of the kernel's, which costs more than the call.
        struct stat st;
        if (::fstat(s.fd, &st) != 0) {
          const int err = errno;
          Close(i);
          return Failed(i, "open", err);
        }
        s.size = static_cast<std::uint64_t>(st.st_size);
        // A directory is let through: its read fails, and says so.
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
          Done d;
          d.tag = s.tag;
          d.failed = true;
          FailWith(d.f, "open", "not a regular file");
          Close(i);
          Hand(i, std::move(d));
          return;
        }
        if (IsConsoleFile(st.st_dev, st.st_ino)) {
          // The run's own console file: its reader decides how far to read.
          Done d;
          d.tag = s.tag;
          d.console = true;
          d.file = File(s.fd);
          s.fd = -1;
          Hand(i, std::move(d));
          return;
        }
        Read(i);
        return;
      }
      case kRead: {
        if (res < 0) {
          Close(i);
          return Failed(i, "read", -res);
        }
        s.got += static_cast<std::size_t>(res);
        Done d;
        d.tag = s.tag;
        d.got = s.got;
        if (s.got == s.cap) {
          // More may follow: read on by whoever takes it, from where the
          // ring stopped.
          if (::lseek(s.fd, static_cast<off_t>(s.got), SEEK_SET) < 0) {
            const int err = errno;
            Close(i);
            return Failed(i, "read", err);
          }
          d.file = File(s.fd);
          s.fd = -1;
          Hand(i, std::move(d));
          return;
        }
        // A read that stops short of the buffer at the size the table had
        // is its end; one that gives nothing is the end whatever the size.
        if (res == 0 || s.got >= s.size) {
          Close(i);
          Hand(i, std::move(d));
          return;
        }
        Read(i);
        return;
      }
      case kClose:
        return;
    }
  }

  void Read(unsigned i) {
    Slot& s = slots_[i];
    // At an offset of its own: a read at the file's position takes the
    // position's lock, and the ring hands such a read to a worker thread.
    io_uring_prep_read(Sqe(i, kRead), s.fd, s.buf + s.got, static_cast<unsigned>(s.cap - s.got), s.got);
  }

  void Close(unsigned i) {
    Slot& s = slots_[i];
    if (s.fd < 0) return;
    io_uring_prep_close(Sqe(i, kClose), s.fd);
    s.fd = -1;
  }

  void Failed(unsigned i, const char* op, int err) {
    Done d;
    d.tag = slots_[i].tag;
    d.failed = true;
    Fail(d.f, op, static_cast<std::uint32_t>(err));
    Hand(i, std::move(d));
  }

  void Hand(unsigned i, Done d) {
    done_.push_back(std::move(d));
    Finish(i);
  }

  void Finish(unsigned i) {
    slots_[i].full = nullptr;
    free_.push_back(i);
    --inFlight_;
  }

  // The table read by the calls threads make, for what the ring leaves to
  // the walk that judges links.
  static void ReadHere(int dir, const std::string& full, const std::string& name, char* buf, std::size_t n,
                       Done& d) {
    File dirFile(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    File file;
    bool console = false;
    if (!OpenTable(dirFile, full, name, file, console, d.f)) {
      d.failed = true;
      return;
    }
    if (console) {
      d.console = true;
      d.file = std::move(file);
      return;
    }
    while (d.got < n) {
      std::size_t got = 0;
      if (!sys::Read(file, buf + d.got, n - d.got, got, d.f)) {
        d.failed = true;
        return;
      }
      if (got == 0) return;
      d.got += got;
    }
    d.file = std::move(file);
  }

  io_uring ring_ = {};
  std::vector<Slot> slots_;
  std::vector<unsigned> free_;
  unsigned inFlight_ = 0;
  std::vector<Done> done_;
  std::vector<std::pair<std::uint64_t, int>> got_;
  std::deque<unsigned> toOpen_;  // slots whose open is not sent yet
  unsigned openBatch_ = kFirstOpens;
  bool async_ = false;
};

}  // namespace

std::unique_ptr<Loader> NewLoader(unsigned depth) {
  auto loader = std::make_unique<UringLoader>();
  if (!loader->Init(depth)) return nullptr;
  return loader;
}

}  // namespace lexiweave::sys

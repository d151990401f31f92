// The ring of the fetcher in ring.cpp on Linux's io_uring, through liburing.
#include <liburing.h>

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "env/ring.h"

namespace lexiweave::sys {
namespace {

// Opened the way Folder::ReadFile opens a listed file, but for what only a
// descriptor of the process may carry (O_CLOEXEC): never through a link,
// which goes to the walk that judges links; never as the controlling
// terminal; and blocking, so that a read waits for its data rather than
// come back with nothing.
constexpr int kOpenFlags = O_RDONLY | O_NOCTTY | O_NOFOLLOW;

class Uring final : public Ring {
 public:
  ~Uring() override {
    if (ready_) io_uring_queue_exit(&ring_);
  }

  bool Init(unsigned depth) {
    // Each table has three steps in flight at once, and a close, a cancel
    // or a read on besides.
    const unsigned entries = 4 * depth;
    // Where the kernel offers them: every step sent whatever one of them
    // meets (5.18), no interrupt of the thread to run completions (5.19),
    // one thread that sends (6.0). The first is needed, so that a chain is
    // never cut in two by a step that fails to be read.
    for (const unsigned flags :
         {IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN | IORING_SETUP_SINGLE_ISSUER,
          IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN, unsigned{IORING_SETUP_SUBMIT_ALL}}) {
      io_uring_params p = {};
      p.flags = flags;
      const int r = io_uring_queue_init_params(entries, &ring_, &p);
      if (r == 0) {
        ready_ = true;
        features_ = p.features;
        break;
      }
      if (r != -EINVAL) return false;  // refused (seccomp, a sysctl), or no io_uring
    }
    if (!ready_) return false;
    // Steps that wait for a file another step of the chain opens (5.18), no
    // completion for a step that succeeds (5.17), waits with a time limit
    // of their own (5.11), and no completion dropped when many come at once.
    constexpr unsigned kNeeded = IORING_FEAT_LINKED_FILE | IORING_FEAT_CQE_SKIP |
                                 IORING_FEAT_EXT_ARG | IORING_FEAT_NODROP;
    if ((features_ & kNeeded) != kNeeded) return false;
    bool ok = false;
    if (io_uring_probe* probe = io_uring_get_probe_ring(&ring_)) {
      ok = true;
      for (const int op : {IORING_OP_OPENAT, IORING_OP_READ, IORING_OP_CLOSE, IORING_OP_ASYNC_CANCEL}) {
        ok = ok && io_uring_opcode_supported(probe, op);
      }
      io_uring_free_probe(probe);
    }
    if (!ok) return false;
    // The ring's own descriptors count against the process's limit as a
    // whole, though they take none of its own: at a low limit, fewer.
    unsigned fixed = depth;
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      fixed = static_cast<unsigned>(std::min<rlim_t>(fixed, limit.rlim_cur));
    }
    if (fixed == 0 || io_uring_register_files_sparse(&ring_, fixed) != 0) return false;
    fixed_ = fixed;
    // As many of the kernel's workers as tables in flight, for opens that
    // wait on the storage; where the kernel cannot be told, it keeps its own.
    unsigned workers[2] = {fixed, fixed};
    (void)io_uring_register_iowq_max_workers(&ring_, workers);
    return true;
  }

  unsigned Space() const override { return io_uring_sq_space_left(&ring_); }

  void Queue(const Step& s) override {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
    switch (s.op) {
      case Step::kOpen:
        io_uring_prep_openat_direct(sqe, s.dir, s.name, kOpenFlags, 0, s.fixed);
        break;
      case Step::kRead:
        io_uring_prep_read(sqe, static_cast<int>(s.fixed), s.buf, s.len,
                           static_cast<__u64>(s.offset));
        sqe->flags |= IOSQE_FIXED_FILE;
        break;
      case Step::kClose:
        io_uring_prep_close_direct(sqe, s.fixed);
        break;
      case Step::kCancel:
        io_uring_prep_cancel64(sqe, s.target, 0);
        break;
    }
    if (s.link) sqe->flags |= IOSQE_IO_LINK;
    if (s.hardLink) sqe->flags |= IOSQE_IO_HARDLINK;
    if (s.quiet) sqe->flags |= IOSQE_CQE_SKIP_SUCCESS;
    if (s.async) sqe->flags |= IOSQE_ASYNC;
    io_uring_sqe_set_data64(sqe, s.data);
  }

  int Submit() override { return io_uring_submit(&ring_); }

  int Reap(std::vector<Done>& out, bool wait, std::chrono::milliseconds timeout) override {
    if (wait && io_uring_cq_ready(&ring_) == 0) {
      io_uring_cqe* cqe = nullptr;
      __kernel_timespec ts;
      ts.tv_sec = timeout.count() / 1000;
      ts.tv_nsec = (timeout.count() % 1000) * 1000000;
      const int r = io_uring_wait_cqe_timeout(&ring_, &cqe, &ts);
      if (r == -ETIME) return -ETIME;
      if (r < 0 && r != -EINTR) return r;
    }
    // Taken out of the ring only once copied, into room made beforehand:
    // nothing that came back can be lost on the way.
    unsigned head = 0, seen = 0;
    io_uring_cqe* cqe = nullptr;
    io_uring_for_each_cqe(&ring_, head, cqe) {
      if (out.size() == out.capacity()) break;
      out.push_back({cqe->user_data, cqe->res});
      ++seen;
    }
    io_uring_cq_advance(&ring_, seen);
    return 0;
  }

  unsigned Fixed() const override { return fixed_; }

 private:
  io_uring ring_ = {};
  bool ready_ = false;
  unsigned features_ = 0;
  unsigned fixed_ = 0;
};

}  // namespace

std::unique_ptr<Ring> NewSystemRing(unsigned depth) {
  auto ring = std::make_unique<Uring>();
  if (!ring->Init(depth)) return nullptr;
  return ring;
}

std::unique_ptr<Fetcher> NewRing(unsigned depth) {
  std::unique_ptr<Ring> ring = NewSystemRing(depth);
  if (!ring) return nullptr;
  return std::make_unique<RingFetcher>(std::move(ring));
}

}  // namespace lexiweave::sys

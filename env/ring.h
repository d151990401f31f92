// Tables fetched through a ring of the system (Linux's io_uring): the open,
// the reads and the close of each linked in the ring with a descriptor of
// the ring's own, many tables sent and collected in one system call, all by
// the thread that takes the tables. The ring's answers are judged here, over
// a narrow seam, so that the tests can give every answer a ring may give.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env/fs_ops.h"

namespace lexiweave::sys {

/// What the fetcher asks of a ring.
class Ring {
 public:
  struct Step {
    enum Op : std::uint8_t { kOpen, kRead, kClose, kCancel };
    Op op = kOpen;
    std::uint64_t data = 0;  ///< comes back with its completion
    /// The ring's own descriptor that kOpen fills and kRead and kClose use.
    unsigned fixed = 0;
    /// kOpen: `name` in the folder `dir`, never through a link.
    int dir = -1;
    const char* name = nullptr;
    /// kRead: up to `len` bytes into `buf`, at `offset`, or where the
    /// reads before left off when that is -1.
    char* buf = nullptr;
    unsigned len = 0;
    std::int64_t offset = 0;
    /// kCancel: the step whose data is `target`.
    std::uint64_t target = 0;
    bool link = false;      ///< the next step waits for it, and is cancelled when it fails
    bool hardLink = false;  ///< the next step waits for it, whatever it comes to
    bool quiet = false;     ///< no completion when it succeeds
    bool async = false;     ///< sent to the kernel's workers at once
  };
  struct Done {
    std::uint64_t data = 0;
    int res = 0;  ///< bytes, or -errno
  };

  virtual ~Ring() = default;
  /// Steps that may be queued before Submit must send some.
  virtual unsigned Space() const = 0;
  /// Queues `step`; there is Space for it.
  virtual void Queue(const Step& step) = 0;
  /// Sends what is queued: how many steps the system took, in order, or
  /// -errno when it took none. What it did not take stays queued.
  virtual int Submit() = 0;
  /// Appends what is done; with `wait`, first waits up to `timeout` for
  /// something to be. 0, -ETIME when the wait ran out, or -errno.
  virtual int Reap(std::vector<Done>& out, bool wait, std::chrono::milliseconds timeout) = 0;
  /// The ring's own descriptors: tables in flight at most.
  virtual unsigned Fixed() const = 0;
};

/// A ring of the system for up to `depth` tables, or nothing where there
/// is none to be had.
std::unique_ptr<Ring> NewSystemRing(unsigned depth);

/// Fetches tables through `ring`: each table's open, first read and a read
/// that tells its end linked in the ring, so that a table costs no system
/// call of its own. Whatever the ring answers that is not the table's own
/// (a cancelled step, a descriptor or memory the kernel lacked at the
/// moment, a send that failed) hands the table back to be fetched again the
/// plain way; no buffer is handed back before every step that writes into
/// it is done.
class RingFetcher final : public Fetcher {
 public:
  explicit RingFetcher(std::unique_ptr<Ring> ring);
  ~RingFetcher() override;
  RingFetcher(const RingFetcher&) = delete;
  RingFetcher& operator=(const RingFetcher&) = delete;

  void Start(const FetchJob& job) override;
  void Wait(std::vector<Fetched>& done) override;
  std::size_t depth() const override { return slots_.size(); }
  bool Settle() override;
  bool Quick() const override { return quickSends_ >= kQuickSends; }
  /// Sends that showed the storage quick, one after another, before it
  /// counts as quick.
  static constexpr unsigned kQuickSends = 4;

  /// How long the oldest table in flight may go without an answer before
  /// its steps are cancelled and it is fetched the plain way: a FIFO put in
  /// place of a listed file, say, would wait for a writer forever.
  static constexpr std::chrono::milliseconds kStall{5000};

 private:
  class Table;
  enum Step : unsigned { kOpen, kRead, kEnd, kClose, kReadOn, kCancel };
  enum class Phase : std::uint8_t {
    kFree,
    kChain,    // its open and reads are in flight
    kClosing,  // its descriptor is being closed, and then its table goes on
    kHeld,     // the driver reads it on
    kLost,     // the ring will not give it back: never used again
  };
  struct Slot {
    Phase phase = Phase::kFree;
    std::uint32_t gen = 0;
    FetchJob job;
    std::string name;
    // Where the ring cut its chain, taking only the first one or two steps
    // at first; 0 when it took it whole.
    unsigned split = 0;
    bool cancelled = false;  // its steps were cancelled
    std::chrono::steady_clock::time_point cancelledAt;
    bool openSeen = false, readSeen = false, endSeen = false;
    int openErr = 0;  // the open's failure, when it came
    int read = 0, end = 0;
    char probe = 0;
    std::chrono::steady_clock::time_point since;
    std::optional<Fetched> result;  // handed on once its close is done
  };
  // Steps queued and not yet taken by the ring, in their order: a chain of
  // a table's three, or one step of its own.
  struct Queued {
    unsigned slot;
    unsigned steps;
    Step step;  // of the one, or kOpen for a chain
  };

  std::uint64_t Data(unsigned slot, Step step) const;
  bool Busy() const;
  bool Queue(const Ring::Step& step, unsigned slot, Step kind);
  void QueueWaiting();
  void QueueChain(unsigned i, bool async);
  unsigned Fixed() const { return static_cast<unsigned>(slots_.size()); }
  bool Send();
  void Taken(unsigned n);
  void Lose();
  bool Collect(bool wait);
  void Judge(const Ring::Done& d);
  bool Over(const Slot& s) const;
  void Ended(unsigned i);
  void CloseThen(unsigned i, Fetched f);
  void Hand(unsigned i, Fetched f);
  void HandLost(unsigned i, Fetched f);
  Fetched Failed(const Slot& s, std::string_view op, int err) const;
  void Cancel(unsigned i);
  void Stalled();
  bool ReadOn(unsigned i, char* buf, std::size_t n, std::uint64_t at, std::size_t& got, int& err);
  void Release(unsigned i);

  std::unique_ptr<Ring> ring_;
  std::vector<Slot> slots_;
  std::vector<unsigned> free_;
  std::deque<unsigned> started_;  // slots in flight, in the order their tables came
  std::deque<unsigned> waiting_;  // slots whose chain is not queued yet
  std::deque<Queued> queued_;
  std::vector<Fetched> done_;
  std::vector<Ring::Done> got_;
  unsigned cancels_ = 0;  // cancels sent whose answer is to come
  bool dead_ = false;     // the ring took nothing and will take nothing
  // Opens that wait on the storage go to the kernel's workers at once:
  // sent in the call, they would wait there one after another. Learned
  // from the sends themselves, and tried again now and then.
  bool async_ = false;
  unsigned inlineOpens_ = 0;  // queued opens that go in the call
  unsigned openBatch_ = 4;    // of them at most in one send, while not known to be quick
  unsigned quickSends_ = 0;   // sends in a row whose opens went quickly in the call
  unsigned opensSinceTry_ = 0;
  // A read on of a table in the driver's hands, and its answer.
  bool readOnPending_ = false;
  int readOn_ = 0;
};

}  // namespace lexiweave::sys

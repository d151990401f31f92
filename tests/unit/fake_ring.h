// A ring of the tests' own under the ring fetcher: it runs the steps it is
// sent against a FakeDisk, in an order of its own that keeps only what
// links promise, and gives, where told, the answers a system's ring gives
// now and then: steps that would wait, no descriptor or memory for the
// moment, cancelled steps, short reads, sends that take nothing or only
// part of what was queued, and memory that runs out in the process.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "env/ring.h"
#include "tests/unit/fake_disk.h"

namespace lexiweave::testing {

/// How often each answer comes, in percent of the steps or sends.
struct RingFaults {
  unsigned openTransient = 0;  ///< an open: EAGAIN, EINTR, EMFILE, ENFILE, ECANCELED, ENOMEM
  unsigned readTransient = 0;  ///< a read: EAGAIN, EINTR, ECANCELED
  unsigned shortRead = 0;      ///< a read gives less than it could
  unsigned submitFails = 0;    ///< a send takes nothing: EAGAIN, ENOMEM, EBUSY
  unsigned submitPart = 0;     ///< a send takes only part of what is queued
  unsigned dies = 0;           ///< a send fails for good: the ring takes nothing more
  /// The send or reap of this number throws std::bad_alloc (0: none).
  unsigned throwAt = 0;
  /// Of the steps that could run, how many run at a time before the ring
  /// answers: few keep many in flight for long.
  unsigned runAtOnce = 4;
};

class FakeRing final : public sys::Ring {
 public:
  FakeRing(FakeDisk& disk, unsigned fixed, std::uint64_t seed, RingFaults faults = {});

  unsigned Space() const override;
  void Queue(const Step& step) override { queued_.push_back(step); }
  int Submit() override;
  int Reap(std::vector<Done>& out, bool wait, std::chrono::milliseconds timeout) override;
  unsigned Fixed() const override { return static_cast<unsigned>(files_.size()); }

  /// Counts the opens it runs into `*count`, which outlives the ring.
  void CountOpens(std::size_t* count) { count_ = count; }
  /// From now on, a send that holds an open to be made in the call sleeps
  /// that long, as on storage where opens wait (a FUSE mount, a share).
  void OpensSleep(std::chrono::microseconds each) { sleep_ = each; }
  /// Of the opens sent, whether each went to the kernel's workers at once.
  const std::vector<bool>& asyncOpens() const { return async_; }

 private:
  struct Chain {
    std::vector<Step> steps;
    std::size_t next = 0;
  };
  struct File {
    const std::string* text = nullptr;  // where the disk keeps it, or `own`
    std::string own;                    // the old text of a table that changed since
    std::uint64_t pos = 0;
    std::size_t breaksAt = std::string::npos;
  };
  bool Chance(unsigned percent) { return percent > 0 && std::uniform_int_distribution<unsigned>(0, 99)(rng_) < percent; }
  void Count();
  void Run(Chain& c);
  void End(Chain& c, const Step& s, int res);
  int Do(const Step& s);
  void Post(const Step& s, int res);

  FakeDisk& disk_;
  std::mt19937_64 rng_;
  RingFaults faults_;
  std::deque<Step> queued_;
  std::vector<Chain> running_;
  std::deque<Done> done_;
  std::vector<std::optional<File>> files_;
  unsigned calls_ = 0;
  bool dead_ = false;
  std::chrono::microseconds sleep_{0};
  std::vector<bool> async_;
  std::size_t* count_ = nullptr;
};

}  // namespace lexiweave::testing

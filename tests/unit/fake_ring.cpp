#include "tests/unit/fake_ring.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <thread>

#include "app/read_ahead.h"

namespace lexiweave::testing {
namespace {

constexpr unsigned kQueueSize = 512;

// Bytes a buffer holds from the moment a read into it is sent until the
// read is done: whoever looks at it before then sees these.
constexpr unsigned char kPoison = 0xEE;

template <std::size_t N>
int Pick(std::mt19937_64& rng, const int (&errs)[N]) {
  return -errs[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

}  // namespace

FakeRing::FakeRing(FakeDisk& disk, unsigned fixed, std::uint64_t seed, RingFaults faults)
    : disk_(disk), rng_(seed), faults_(faults), files_(fixed) {}

unsigned FakeRing::Space() const {
  return kQueueSize > queued_.size() ? static_cast<unsigned>(kQueueSize - queued_.size()) : 0;
}

void FakeRing::Count() {
  if (faults_.throwAt != 0 && ++calls_ == faults_.throwAt) throw std::bad_alloc();
}

int FakeRing::Submit() {
  Count();
  if (dead_) return -EOWNERDEAD;
  if (queued_.empty()) return 0;
  if (Chance(faults_.dies)) {
    dead_ = true;
    return -EOWNERDEAD;
  }
  if (Chance(faults_.submitFails)) {
    constexpr int kNone[] = {EAGAIN, ENOMEM, EBUSY};
    return Pick(rng_, kNone);
  }
  std::size_t take = queued_.size();
  if (take > 1 && Chance(faults_.submitPart)) {
    take = std::uniform_int_distribution<std::size_t>(1, take - 1)(rng_);
  }
  // Linked steps taken together run as one chain; the last step taken ends
  // its chain, whatever its flags, as a system's ring does when it stops.
  Chain chain;
  bool sleeps = false;
  for (std::size_t k = 0; k < take; ++k) {
    Step s = queued_.front();
    queued_.pop_front();
    if (s.op == Step::kOpen) {
      async_.push_back(s.async);
      sleeps = sleeps || !s.async;
    }
    if (s.op == Step::kRead) std::memset(s.buf, kPoison, s.len);
    const bool linked = s.link || s.hardLink;
    chain.steps.push_back(s);
    if (!linked || k + 1 == take) {
      running_.push_back(std::move(chain));
      chain = Chain();
    }
  }
  if (sleeps && sleep_.count() > 0) std::this_thread::sleep_for(sleep_);
  return static_cast<int>(take);
}

int FakeRing::Reap(std::vector<Done>& out, bool wait, std::chrono::milliseconds) {
  Count();
  // A few of the chains that could go on go on a step, in no order.
  for (unsigned k = 0; k < faults_.runAtOnce && !running_.empty(); ++k) {
    Run(running_[std::uniform_int_distribution<std::size_t>(0, running_.size() - 1)(rng_)]);
    std::erase_if(running_, [](const Chain& c) { return c.next == c.steps.size(); });
  }
  while (wait && done_.empty() && !running_.empty()) {
    Run(running_[std::uniform_int_distribution<std::size_t>(0, running_.size() - 1)(rng_)]);
    std::erase_if(running_, [](const Chain& c) { return c.next == c.steps.size(); });
  }
  if (wait && done_.empty()) return -ETIME;
  while (!done_.empty() && out.size() < out.capacity()) {
    out.push_back(done_.front());
    done_.pop_front();
  }
  return 0;
}

// The chain's next step.
void FakeRing::Run(Chain& c) {
  const Step s = c.steps[c.next++];
  End(c, s, Do(s));
}

// A step of `c` came to `res`. A failed step breaks a link, and a read that
// gives less than it asked for does too, as a system's ring has it; the
// steps behind a break end cancelled, and say so, unless the step that broke
// asked for no answer on success, which then goes for them too.
void FakeRing::End(Chain& c, const Step& s, int res) {
  const bool broke = res < 0 || (s.op == Step::kRead && static_cast<unsigned>(res) < s.len);
  if (s.quiet && broke) {
    done_.push_back({s.data, res});
  } else {
    Post(s, res);
  }
  if (s.link && !s.hardLink && broke) {
    if (!s.quiet) {
      for (std::size_t k = c.next; k < c.steps.size(); ++k) Post(c.steps[k], -ECANCELED);
    }
    c.next = c.steps.size();
  }
}

int FakeRing::Do(const Step& s) {
  switch (s.op) {
    case Step::kOpen: {
      if (count_ != nullptr) ++*count_;
      if (Chance(faults_.openTransient)) {
        constexpr int kBusy[] = {EAGAIN, EINTR, EMFILE, ENFILE, ECANCELED, ENOMEM};
        return Pick(rng_, kBusy);
      }
      const std::string folder = disk_.FolderOf(s.dir);
      File f;
      if (const int err = disk_.Contents(folder, s.name, f.text, f.own); err != 0) return -err;
      f.breaksAt = disk_.BreakOf(folder, s.name);
      std::optional<File>& slot = files_.at(s.fixed);
      slot = std::move(f);  // a descriptor that is taken is replaced
      if (slot->text == nullptr) slot->text = &slot->own;
      return 0;
    }
    case Step::kRead: {
      std::optional<File>& f = files_.at(s.fixed);
      if (!f) return -EBADF;
      if (Chance(faults_.readTransient)) {
        constexpr int kBusy[] = {EAGAIN, EINTR, ECANCELED};
        return Pick(rng_, kBusy);
      }
      const std::uint64_t pos = s.offset < 0 ? f->pos : static_cast<std::uint64_t>(s.offset);
      if (pos >= f->breaksAt) return -EIO;
      const std::string& text = *f->text;
      std::size_t n = std::min<std::uint64_t>(s.len, text.size() > pos ? text.size() - pos : 0);
      n = std::min<std::uint64_t>(n, f->breaksAt - pos);
      if (n > 1 && Chance(faults_.shortRead)) n = std::uniform_int_distribution<std::size_t>(1, n - 1)(rng_);
      std::memcpy(s.buf, text.data() + pos, n);
      if (s.offset < 0) f->pos = pos + n;
      return static_cast<int>(n);
    }
    case Step::kClose: {
      std::optional<File>& f = files_.at(s.fixed);
      if (!f) return -EBADF;
      f.reset();
      return 0;
    }
    case Step::kCancel:
      // Only a step in flight is found: one that waits for another is not.
      for (Chain& c : running_) {
        if (c.next < c.steps.size() && c.steps[c.next].data == s.target) {
          const Step target = c.steps[c.next++];
          End(c, target, -ECANCELED);
          return 0;
        }
      }
      return -ENOENT;
  }
  return -EINVAL;
}

void FakeRing::Post(const Step& s, int res) {
  if (s.quiet && res >= 0) return;
  done_.push_back({s.data, res});
}

}  // namespace lexiweave::testing

namespace lexiweave::testing {

void UseScrambledRing(FakeDisk& d) {
  d.UseRing([](FakeDisk& disk) -> std::unique_ptr<Fetcher> {
    return std::make_unique<sys::RingFetcher>(std::make_unique<FakeRing>(disk, kSlots, 1));
  });
}

}  // namespace lexiweave::testing

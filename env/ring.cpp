#include "env/ring.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "env/sys.h"

namespace lexiweave::sys {
namespace {

// Answers that say nothing of the table: a step the ring cancelled (its
// chain broke, or a stall was cut short), one the kernel would have had to
// wait for or lacked memory or a descriptor for at the moment, and one that
// met the ring's own descriptor in another state than it was left in.
bool Transient(int err) {
  switch (err) {
    case ECANCELED:
    case EAGAIN:
    case EINTR:
    case ENOMEM:
    case EBUSY:
    case EBADF:
    case EMFILE:
    case ENFILE:
      return true;
    default:
      return false;
  }
}

// What the plain way must judge: a link, which the walk follows as its
// rules allow, and a socket, which the plain way names for what it is.
bool ForThePlainWay(int err) { return err == ELOOP || err == ENXIO; }

// Every so many opens while they go to the kernel's workers, one is sent in
// the call again, to learn whether the storage still keeps opens waiting:
// where it does, that one waits its time in the call, so the tries cost
// a fraction of a percent of the opens.
constexpr unsigned kTryEvery = 256;

// A read asks for at most this much at once.
constexpr std::size_t kMaxRead = std::size_t{1} << 30;

}  // namespace

// A table in the driver's hands whose first buffer filled: read on through
// the ring's descriptor, where the first reads left off. Should the ring
// give up on it, the table is opened again the plain way and read on from
// there.
class RingFetcher::Table final : public TableFile {
 public:
  Table(RingFetcher& ring, unsigned slot, std::uint64_t at, const FetchJob& job)
      : ring_(ring), slot_(slot), at_(at), dir_(job.dir), name_(job.name),
        path_(FilePath(job.dir->path(), job.name)) {}
  ~Table() override { ring_.Release(slot_); }

  bool Read(char* buf, std::size_t n, std::size_t& got, Failure& f) override {
    got = 0;
    if (!plain_) {
      int err = 0;
      if (ring_.ReadOn(slot_, buf, std::min(n, kMaxRead), at_, got, err)) {
        at_ += got;
        return true;
      }
      f.path = path_;
      if (!Transient(err)) return Fail(f, "read", static_cast<std::uint32_t>(err));
      plain_ = dir_->ReadFile(name_, EntryKind::kFile, f);
      if (!plain_ || !plain_->Seek(at_, f)) return false;
    }
    if (!plain_->Read(buf, n, got, f)) return false;
    at_ += got;
    return true;
  }
  bool Seek(std::uint64_t at, Failure& f) override {
    at_ = at;
    return !plain_ || plain_->Seek(at, f);
  }

 private:
  RingFetcher& ring_;
  unsigned slot_;
  std::uint64_t at_;
  Folder* dir_;  // open while the table is: the driver holds it
  std::string name_;
  std::string path_;
  std::unique_ptr<TableFile> plain_;
};

RingFetcher::RingFetcher(std::unique_ptr<Ring> ring) : ring_(std::move(ring)), slots_(ring_->Fixed()) {
  for (unsigned i = static_cast<unsigned>(slots_.size()); i-- > 0;) free_.push_back(i);
  done_.reserve(slots_.size());
  // Room for every completion that can be out at once, so that taking them
  // in never allocates.
  got_.reserve(8 * slots_.size() + 16);
}

RingFetcher::~RingFetcher() {
  // Steps still to come would write into buffers that the caller keeps
  // for that: the ring is not taken down under them.
  if (!Settle()) (void)ring_.release();
}

bool RingFetcher::Settle() {
  // What never reached the ring has nothing to stop.
  for (const unsigned i : waiting_) {
    slots_[i].phase = Phase::kFree;
    std::erase(started_, i);
    free_.push_back(i);
  }
  waiting_.clear();
  for (unsigned i = 0; i < slots_.size(); ++i) {
    if (slots_[i].phase == Phase::kChain && !slots_[i].cancelled) Cancel(i);
  }
  auto last = std::chrono::steady_clock::now();
  while (Busy()) {
    Send();
    if (!Collect(true)) return false;
    if (!got_.empty()) {
      last = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last > 2 * kStall) {
      return false;
    }
  }
  done_.clear();
  return true;
}

std::uint64_t RingFetcher::Data(unsigned slot, Step step) const {
  return (std::uint64_t{slots_[slot].gen} << 32) | (std::uint64_t{slot} << 8) | step;
}

bool RingFetcher::Busy() const {
  if (cancels_ > 0 || readOnPending_) return true;
  for (const Slot& s : slots_) {
    if (s.phase == Phase::kChain || s.phase == Phase::kClosing) return true;
  }
  return false;
}

// Queues one step of its own, sending what waits first when the queue is
// full. False when the ring takes nothing any more.
bool RingFetcher::Queue(const Ring::Step& step, unsigned slot, Step kind) {
  while (ring_->Space() == 0) {
    if (!Send()) return false;
    if (ring_->Space() == 0 && !Collect(true)) return false;
  }
  ring_->Queue(step);
  queued_.push_back({slot, 1, kind});
  return true;
}

void RingFetcher::Start(const FetchJob& job) {
  // What the listing did not name a file goes the plain way, which judges
  // links and learns what an entry is without opening a device or a FIFO.
  const bool ours = !dead_ && !free_.empty() && job.kind == EntryKind::kFile && job.dir->handle() >= 0;
  if (!ours) {
    Fetched f;
    f.slot = job.slot;
    f.again = true;
    done_.push_back(std::move(f));
    return;
  }
  const unsigned i = free_.back();
  free_.pop_back();
  Slot& s = slots_[i];
  const std::uint32_t gen = s.gen + 1;
  s = Slot();
  s.gen = gen;
  s.phase = Phase::kChain;
  s.job = job;
  s.name.assign(job.name);
  s.job.name = s.name;
  s.since = std::chrono::steady_clock::now();
  started_.push_back(i);
  waiting_.push_back(i);
  // On a page cache a table is done within the call that sends it, and the
  // next tables are sent together when the driver comes for one that is
  // not done yet. Where opens wait on the storage, each waits its time
  // whenever it is sent: sent at once, it waits while the driver works.
  if (async_) Send();
}

// Queues the chains of the tables waiting: all of them where opens go to
// the kernel's workers; else a few, twice as many each time they went
// quickly, so that learning that the storage keeps opens waiting costs the
// wait of a few, not of a window's worth one after another.
void RingFetcher::QueueWaiting() {
  unsigned inlineOpens = 0;
  while (!waiting_.empty() && ring_->Space() >= 3) {
    bool async = async_;
    if (async && ++opensSinceTry_ >= kTryEvery) {
      opensSinceTry_ = 0;
      async = false;
    }
    if (!async && inlineOpens == openBatch_) break;
    inlineOpens += !async;
    const unsigned i = waiting_.front();
    waiting_.pop_front();
    QueueChain(i, async);
  }
  inlineOpens_ = inlineOpens;
}

void RingFetcher::QueueChain(unsigned i, bool async) {
  Slot& s = slots_[i];
  const FetchJob& job = s.job;
  Ring::Step open;
  open.op = Ring::Step::kOpen;
  open.data = Data(i, kOpen);
  open.fixed = i;
  open.dir = static_cast<int>(job.dir->handle());
  open.name = s.name.c_str();
  open.link = true;
  open.quiet = true;
  open.async = async;
  // The first read leaves a byte of the buffer for the one that tells the
  // end: at the file's position, so that it goes on where the first ended.
  Ring::Step read;
  read.op = Ring::Step::kRead;
  read.data = Data(i, kRead);
  read.fixed = i;
  read.buf = job.buf;
  read.len = static_cast<unsigned>(std::min(job.cap - 1, kMaxRead));
  read.offset = -1;
  read.hardLink = true;
  Ring::Step end = read;
  end.data = Data(i, kEnd);
  end.buf = &s.probe;
  end.len = 1;
  end.hardLink = false;
  ring_->Queue(open);
  ring_->Queue(read);
  ring_->Queue(end);
  queued_.push_back({i, 3, kOpen});
}

// Sends what is queued. False when the ring takes nothing any more.
bool RingFetcher::Send() {
  if (!dead_) QueueWaiting();
  while (!dead_ && !queued_.empty()) {
    const bool timed = inlineOpens_ > 0;
    OpenTimer timer;
    if (timed) timer.Start();
    const int n = ring_->Submit();
    if (n < 0) {
      if (n == -EINTR) continue;
      if ((n == -EBUSY || n == -EAGAIN || n == -ENOMEM) && Busy()) {
        // Room or memory comes back as what is in flight ends.
        if (!Collect(true)) break;
        continue;
      }
      break;
    }
    if (timed) {
      // Opens sent in the call that slept there waited on the storage (a
      // share, a FUSE mount); a call that only waited for a core did not
      // sleep. Either way the next opens follow what this one showed.
      async_ = timer.Waited();
      quickSends_ = async_ ? 0 : quickSends_ + 1;
      if (!async_ && inlineOpens_ == openBatch_) openBatch_ = std::min(2 * openBatch_, Fixed());
      inlineOpens_ = 0;
    }
    Taken(static_cast<unsigned>(n));
    if (n == 0) return true;
    if (queued_.empty()) QueueWaiting();
  }
  if (!queued_.empty()) Lose();
  return !dead_;
}

// The ring took the next `n` queued steps, in order: whole chains and steps,
// and maybe the beginning of a chain, which then runs without its rest.
void RingFetcher::Taken(unsigned n) {
  while (n > 0 && !queued_.empty()) {
    Queued& q = queued_.front();
    if (q.steps <= n) {
      n -= q.steps;
      queued_.pop_front();
      continue;
    }
    if (q.step == kOpen && slots_[q.slot].split == 0) slots_[q.slot].split = 3 - (q.steps - n);
    q.steps -= n;
    n = 0;
  }
}

// The ring takes nothing any more: what it never saw is handed back at once,
// what it took in part ends first.
void RingFetcher::Lose() {
  dead_ = true;
  // What never reached the ring goes back as it is.
  for (const unsigned i : waiting_) {
    Fetched f;
    f.again = true;
    Hand(i, std::move(f));
  }
  waiting_.clear();
  for (const Queued& q : queued_) {
    Slot& s = slots_[q.slot];
    if (q.step == kCancel) {
      --cancels_;
    } else if (q.step == kReadOn) {
      readOnPending_ = false;
      readOn_ = -ECANCELED;
    } else if (q.step == kClose) {
      // Its descriptor stays open, and the slot taken.
      if (s.phase == Phase::kClosing) {
        Fetched f = std::move(*s.result);
        s.result.reset();
        HandLost(q.slot, std::move(f));
      } else {
        s.phase = Phase::kLost;
        std::erase(free_, q.slot);
      }
    } else if (q.steps == 3) {
      // No step of the chain was taken.
      Fetched f;
      f.again = true;
      Hand(q.slot, std::move(f));
    } else if (q.steps == 2) {
      // Only the open was taken, which writes into no buffer: the table goes
      // back now, and whatever it opened stays.
      Fetched f;
      f.again = true;
      HandLost(q.slot, std::move(f));
    } else {
      // Its open and first read were taken, which end yet; then it goes
      // back. The read that tells the end will never come.
      s.endSeen = true;
      s.end = -ECANCELED;
      if (Over(s)) Ended(q.slot);
    }
  }
  queued_.clear();
}

bool RingFetcher::Collect(bool wait) {
  got_.clear();
  std::chrono::milliseconds timeout = kStall;
  if (!started_.empty()) {
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - slots_[started_.front()].since);
    timeout = std::max(kStall - waited, std::chrono::milliseconds(1));
  }
  const int r = ring_->Reap(got_, wait, timeout);
  for (const Ring::Done& d : got_) Judge(d);
  if (r == -ETIME) {
    Stalled();
    return true;
  }
  return r >= 0 || r == -EINTR || !got_.empty();
}

void RingFetcher::Judge(const Ring::Done& d) {
  const auto step = static_cast<Step>(d.data & 0xFF);
  const auto i = static_cast<unsigned>((d.data >> 8) & 0xFFFFFF);
  if (step == kCancel) {
    --cancels_;
    return;
  }
  if (step == kReadOn) {
    // One at a time, and waited for even once its table was let go (the
    // run stopped meanwhile): it writes into the driver's buffer.
    readOnPending_ = false;
    readOn_ = d.res;
    return;
  }
  if (i >= slots_.size()) return;
  Slot& s = slots_[i];
  // A step of a table handed on before: nothing of it is left to wait for.
  if (s.gen != static_cast<std::uint32_t>(d.data >> 32)) return;
  switch (step) {
    case kOpen:
      s.openSeen = true;
      s.openErr = -d.res;
      break;
    case kRead:
      s.readSeen = true;
      s.read = d.res;
      break;
    case kEnd:
      s.endSeen = true;
      s.end = d.res;
      break;
    case kClose: {
      if (s.phase != Phase::kClosing) return;
      Fetched f = std::move(*s.result);
      s.result.reset();
      // The open's own failure, should it have come after the steps it
      // broke, is what the table has to say.
      if (s.openErr != 0 && !Transient(s.openErr) && !ForThePlainWay(s.openErr)) {
        f = Failed(s, "open", s.openErr);
      }
      Hand(i, std::move(f));
      return;
    }
    case kReadOn:
    case kCancel:
      return;
  }
  if (s.phase == Phase::kChain && Over(s)) Ended(i);
}

// Whether every answer of the slot's chain that will come has come. An open
// that succeeds says nothing; one that fails says so and, as it asked for
// no answer on success, takes the answers of the steps it broke along. A
// chain the ring cut runs in parts that do not wait for one another.
bool RingFetcher::Over(const Slot& s) const {
  switch (s.split) {
    case 0:
      return s.openSeen || (s.readSeen && s.endSeen);
    case 1:
      return s.readSeen && s.endSeen;
    default:
      return s.endSeen && (s.readSeen || s.openSeen);
  }
}

Fetched RingFetcher::Failed(const Slot& s, std::string_view op, int err) const {
  Fetched f;
  f.failure = Failure{op, FilePath(s.job.dir->path(), s.job.name), {}, {}};
  Fail(*f.failure, op, static_cast<std::uint32_t>(err));
  return f;
}

// Every answer of the slot's chain is in.
void RingFetcher::Ended(unsigned i) {
  Slot& s = slots_[i];
  if (s.split != 0) {
    // Cut in parts, the open may have run after the reads, and fill its
    // descriptor whenever: the slot is never used again, and the table is
    // fetched the plain way.
    Fetched f;
    f.again = true;
    HandLost(i, std::move(f));
    return;
  }
  if (s.openErr != 0) {
    // Nothing was opened: the descriptor is as it was.
    Fetched f;
    if (Transient(s.openErr) || ForThePlainWay(s.openErr)) {
      f.again = true;
    } else {
      f = Failed(s, "open", s.openErr);
    }
    Hand(i, std::move(f));
    return;
  }
  // A first read that gave less than it asked for, with more behind it (a
  // file system that answers so, as some FUSE and network ones do): the
  // plain way reads such a table to its end.
  const bool shortRead = s.end == 1 && static_cast<std::size_t>(s.read) + 1 < s.job.cap;
  if (!s.cancelled && s.read >= 0 && s.end >= 0 && !shortRead) {
    Fetched f;
    f.got = static_cast<std::size_t>(s.read);
    if (s.end == 1) {
      // More follows: the table stays open for whoever takes it.
      s.job.buf[f.got++] = s.probe;
      f.file = std::make_unique<Table>(*this, i, f.got, s.job);
      f.slot = s.job.slot;
      s.phase = Phase::kHeld;
      std::erase(started_, i);
      done_.push_back(std::move(f));
      return;
    }
    // Its end: the descriptor goes. A close of the ring's own descriptor
    // is done as the ring takes it, so an open into it sent later comes
    // after it; its answer, should it fail, is nobody's.
    Ring::Step close;
    close.op = Ring::Step::kClose;
    close.fixed = i;
    close.quiet = true;
    ++s.gen;
    close.data = Data(i, kClose);
    if (!Queue(close, i, kClose)) {
      HandLost(i, std::move(f));
      return;
    }
    Hand(i, std::move(f));
    return;
  }
  const int err = s.read < 0 ? -s.read : -s.end;
  Fetched f;
  if (s.cancelled || shortRead || Transient(err)) {
    f.again = true;
  } else {
    f = Failed(s, "read", err);
  }
  CloseThen(i, std::move(f));
}

// Closes the slot's descriptor, whatever it holds, and hands `f` on once
// that is done: until then a step of its chain may still be on its way.
void RingFetcher::CloseThen(unsigned i, Fetched f) {
  Slot& s = slots_[i];
  s.result = std::move(f);
  s.phase = Phase::kClosing;
  Ring::Step close;
  close.op = Ring::Step::kClose;
  close.data = Data(i, kClose);
  close.fixed = i;
  if (!Queue(close, i, kClose) && s.phase == Phase::kClosing) {
    Fetched back = std::move(*s.result);
    s.result.reset();
    HandLost(i, std::move(back));
  }
}

// Hands the slot's table on, and frees the slot.
void RingFetcher::Hand(unsigned i, Fetched f) {
  HandLost(i, std::move(f));
  slots_[i].phase = Phase::kFree;
  free_.push_back(i);
}

// Hands the slot's table on; the slot stays taken, its descriptor perhaps
// open, since the ring will not close it.
void RingFetcher::HandLost(unsigned i, Fetched f) {
  Slot& s = slots_[i];
  f.slot = s.job.slot;
  done_.push_back(std::move(f));
  s.phase = Phase::kLost;
  std::erase(started_, i);
}

void RingFetcher::Cancel(unsigned i) {
  Slot& s = slots_[i];
  s.cancelled = true;
  s.cancelledAt = std::chrono::steady_clock::now();
  for (const Step step : {kOpen, kRead, kEnd}) {
    Ring::Step c;
    c.op = Ring::Step::kCancel;
    c.data = Data(i, kCancel);
    c.target = Data(i, step);
    if (!Queue(c, i, kCancel)) return;
    ++cancels_;
  }
}

// The oldest table in flight has had no answer for kStall: its steps are
// cancelled, and it is fetched the plain way, which turns away a FIFO put
// where a file was listed.
void RingFetcher::Stalled() {
  if (started_.empty()) return;
  const unsigned i = started_.front();
  Slot& s = slots_[i];
  const auto now = std::chrono::steady_clock::now();
  // Once more while it waits: a step that waited for one cancelled runs
  // only then, and may wait too.
  if (s.phase == Phase::kChain && now - (s.cancelled ? s.cancelledAt : s.since) >= kStall) {
    Cancel(i);
    Send();
  }
}

void RingFetcher::Wait(std::vector<Fetched>& done) {
  while (done_.empty() && Busy()) {
    Send();
    if (!done_.empty()) break;
    // A ring that gives nothing back any more leaves tables in flight that
    // may still be written into: the run stops, rather than wait forever
    // or hand on a buffer that something may still write into.
    if (!Collect(true)) throw std::system_error(EIO, std::generic_category(), "io_uring");
    if (!started_.empty()) {
      const Slot& s = slots_[started_.front()];
      if (s.cancelled && std::chrono::steady_clock::now() - s.since > 4 * kStall) {
        throw std::system_error(ETIMEDOUT, std::generic_category(), "io_uring");
      }
    }
  }
  for (Fetched& f : done_) done.push_back(std::move(f));
  done_.clear();
}

bool RingFetcher::ReadOn(unsigned i, char* buf, std::size_t n, std::uint64_t at, std::size_t& got,
                         int& err) {
  for (int tries = 0; tries < 3; ++tries) {
    Ring::Step read;
    read.op = Ring::Step::kRead;
    read.data = Data(i, kReadOn);
    read.fixed = i;
    read.buf = buf;
    read.len = static_cast<unsigned>(n);
    read.offset = static_cast<std::int64_t>(at);
    if (dead_ || !Queue(read, i, kReadOn)) {
      err = ECANCELED;
      return false;
    }
    readOnPending_ = true;
    while (readOnPending_) {
      Send();
      if (readOnPending_ && !Collect(true)) {
        // Nothing comes any more: what the read may still write lands in
        // the driver's own buffer, which it keeps.
        readOnPending_ = false;
        dead_ = true;
        err = ECANCELED;
        return false;
      }
    }
    if (readOn_ >= 0) {
      got = static_cast<std::size_t>(readOn_);
      return true;
    }
    err = -readOn_;
    if (!Transient(err) || err == EBADF) return false;
  }
  return false;
}

// The driver is done with a table it held open.
void RingFetcher::Release(unsigned i) {
  Slot& s = slots_[i];
  if (s.phase != Phase::kHeld) return;
  Ring::Step close;
  close.op = Ring::Step::kClose;
  close.fixed = i;
  close.quiet = true;
  ++s.gen;  // a failed close's answer is nobody's
  close.data = Data(i, kClose);
  if (dead_ || !Queue(close, i, kClose)) {
    s.phase = Phase::kLost;
    return;
  }
  s.phase = Phase::kFree;
  free_.push_back(i);
}

}  // namespace lexiweave::sys

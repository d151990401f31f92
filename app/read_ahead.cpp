#include "app/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "env/sys.h"

namespace lexiweave {
namespace {

// Descriptors a run holds besides the window's tables: the walk's folders
// listed ahead and in hand, the output and its folder, what the check opens
// to read a table again, and a few to spare.
constexpr std::size_t kHeldBesides = 16;

// Threads that fetch the window's tables. The driver hands them jobs in
// walk order, and they take them in that order; each job has a buffer of
// its own, so nothing but the queues is shared.
class Threads final : public Fetcher {
 public:
  Threads(unsigned workers, unsigned maxWorkers) : max_(std::max(maxWorkers, workers)) {
    // No more jobs than slots are ever out at once.
    done_.reserve(kSlots);
    threads_.reserve(max_);
    Add(workers);
  }
  ~Threads() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    queued_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  void Start(const FetchJob& job) override {
    bool wake = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(job);
      // Where opens are quick, a thread woken for each table would go back
      // to sleep after it, a wake-up and a switch per table: one is woken
      // for a few, and takes them all; the driver takes what is left when
      // it waits. Where opens wait on the storage, each is started at once.
      wake = idle_ > 0 && (waits_ || jobs_.size() >= kWakeFor);
    }
    if (wake) queued_.notify_one();
  }

  void Wait(std::vector<Fetched>& done) override {
    std::unique_lock<std::mutex> lock(mutex_);
    while (done_.empty()) {
      // The storage keeps the driver waiting: more tables in flight.
      if (slow_ && threads_.size() < max_) {
        slow_ = false;
        opens_ = seen_ = 0;
        lock.unlock();
        Add(static_cast<unsigned>(std::max<std::size_t>(threads_.size(), 1)));
        lock.lock();
        continue;
      }
      // Rather than wait for the threads, the driver fetches the next job
      // itself: on a machine with few cores it is one of the readers, and
      // where no thread could be started, the only one. The threads that
      // sleep take the rest.
      if (!jobs_.empty()) {
        if (idle_ > 0 && jobs_.size() > 1) queued_.notify_all();
        Take(lock);
        continue;
      }
      driverWaits_ = true;
      fetched_.wait(lock);
      driverWaits_ = false;
    }
    for (Fetched& d : done_) done.push_back(std::move(d));
    done_.clear();
  }

  std::size_t depth() const override { return kSlots; }

 private:
  // Called by the driver alone, which alone starts threads. Fewer threads
  // to be had (the system's limit, or memory for their stacks) cost only
  // speed; with none at all, nothing is fetched, and the driver, which
  // reads a job itself when none took it, is the one reader.
  void Add(unsigned more) {
    for (unsigned i = 0; i < more && threads_.size() < max_; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::exception&) {
        return;
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      if (!stop_ && jobs_.empty()) {
        ++idle_;
        queued_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        --idle_;
      }
      if (stop_) return;
      Take(lock);
    }
  }

  // Takes the next job and fetches it, with the lock let go meanwhile.
  void Take(std::unique_lock<std::mutex>& lock) {
    const FetchJob job = jobs_.front();
    jobs_.pop_front();
    lock.unlock();
    Fetched d;
    bool waited = false;
    try {
      d = FetchHere(job, &waited);
    } catch (...) {
      d = Fetched();
      d.slot = job.slot;
      d.error = std::current_exception();
    }
    lock.lock();
    Seen(waited);
    // Room for every slot's was made at the start, so this cannot throw.
    done_.push_back(std::move(d));
    if (driverWaits_) fetched_.notify_one();
  }

  // Whether the last opens waited on the storage, a bit each, the last
  // lowest: the threads double only when most of them did, since one that
  // waited now and then says nothing of the storage.
  void Seen(bool waited) {
    constexpr unsigned kSeen = 8, kWaited = 6;
    opens_ = (opens_ << 1) | (waited ? 1u : 0u);
    ++seen_;
    waited_ = (waited_ << 1) | (waited ? 1u : 0u);
    waits_ = __builtin_popcount(waited_ & 0xFFu) >= static_cast<int>(kWaited);
    if (seen_ >= kSeen && static_cast<unsigned>(__builtin_popcount(opens_ & ((1u << kSeen) - 1))) >= kWaited) {
      slow_ = true;
    }
  }

  // Tables queued before a sleeping thread is woken, where opens are quick.
  static constexpr std::size_t kWakeFor = 8;

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable queued_;   // a job came, or the run stops
  std::condition_variable fetched_;  // a job is done
  std::deque<FetchJob> jobs_;
  std::vector<Fetched> done_;
  bool stop_ = false;
  bool driverWaits_ = false;
  unsigned opens_ = 0, seen_ = 0;
  bool slow_ = false;
  // The last opens, a bit each, whatever became of the growth: whether
  // most of them waited on the storage now.
  unsigned waited_ = 0;
  bool waits_ = false;
  int idle_ = 0;  // threads asleep for want of a job
  std::vector<std::thread> threads_;  // touched by the driver alone
};

}  // namespace

std::unique_ptr<Fetcher> ReadAhead::Threads(unsigned workers, unsigned maxWorkers) {
  if (workers == 0) return nullptr;
  return std::make_unique<lexiweave::Threads>(workers, maxWorkers);
}

namespace {

// The ring where opens wait on the storage, where it keeps the most tables
// in flight for the least: and threads where the storage answers at once
// (a page cache) and there are cores to spare, since there the ring's
// thread does all the kernel's work of every table alone, while threads
// spread it (measured on 15 cores: 0.09 s against 0.14 s for the bench's
// 20,000 tables; on 2 cores alike; on the slow file system the ring is the
// faster at every count of cores). The tables in flight on the ring end
// there; from then on threads fetch.
class RingOrThreads final : public Fetcher {
 public:
  RingOrThreads(std::unique_ptr<Fetcher> ring, unsigned workers, unsigned maxWorkers)
      : ring_(std::move(ring)), workers_(workers), maxWorkers_(maxWorkers), onRing_(kSlots, false) {}

  void Start(const FetchJob& job) override {
    if (!threads_ && workers_ >= 2 && ring_->Quick()) threads_ = ReadAhead::Threads(workers_, maxWorkers_);
    Fetcher& to = threads_ ? *threads_ : *ring_;
    onRing_[job.slot] = !threads_;
    (threads_ ? inThreads_ : inRing_)++;
    to.Start(job);
  }

  void Wait(std::vector<Fetched>& done) override {
    const std::size_t from = done.size();
    // The ring's first: its tables came first, and none is added to them.
    (inRing_ > 0 ? *ring_ : *threads_).Wait(done);
    for (std::size_t k = from; k < done.size(); ++k) {
      (onRing_[done[k].slot] ? inRing_ : inThreads_)--;
    }
  }

  std::size_t depth() const override { return ring_->depth(); }
  bool Settle() override { return ring_->Settle(); }

 private:
  std::unique_ptr<Fetcher> ring_;
  std::unique_ptr<Fetcher> threads_;
  const unsigned workers_, maxWorkers_;
  std::vector<bool> onRing_;  // by slot: where its table is fetched
  std::size_t inRing_ = 0, inThreads_ = 0;
};

}  // namespace

std::unique_ptr<Fetcher> ReadAhead::For(Disk& disk, unsigned workers, unsigned maxWorkers) {
  if (std::unique_ptr<Fetcher> ring = disk.Ring(kSlots)) {
    return std::make_unique<RingOrThreads>(std::move(ring), workers, maxWorkers);
  }
  return Threads(workers, maxWorkers);
}

unsigned ReadAhead::DefaultWorkers() {
  const unsigned cores = sys::Cores();
  return std::min(cores > 1 ? cores - 1 : 0u, 3u);
}

ReadAhead::ReadAhead(Walk walk, std::unique_ptr<Fetcher> fetcher, Console console)
    : walk_(std::move(walk)), console_(console),
      buffers_(new char[kWindowBytes]), fetcher_(std::move(fetcher)), slots_(kSlots) {
  if (fetcher_) {
    // The descriptors left to open tables with: a run at a low limit
    // (ulimit -n) keeps fewer tables in flight rather than fail to open them.
    const std::size_t spare = sys::SpareDescriptors();
    const std::size_t room = spare > kHeldBesides ? spare - kHeldBesides : 1;
    window_ = std::max<std::size_t>(1, std::min({kSlots, fetcher_->depth(), room}));
  }
}

ReadAhead::~ReadAhead() {
  // The tables still in flight write into their buffers: the buffers go
  // only once the fetcher is sure nothing will. Should it not be (a ring
  // that the system stopped taking steps from), they stay until the
  // process ends, which is soon: the run is over.
  // The files held first: a ring's table closes through the ring. Their
  // folders and names stay until the fetcher is settled, since a step
  // still in flight opens by them.
  done_.clear();
  for (Slot& s : slots_) s.table.file.reset();
  const bool settled = !fetcher_ || fetcher_->Settle();
  fetcher_.reset();
  if (!settled) {
    (void)buffers_.release();
    (void)new std::vector<Slot>(std::move(slots_));
  }
}

// The table the driver had is done with: its file closes, and its slot may
// take the next step.
void ReadAhead::Release() {
  if (!handed_) return;
  handed_ = false;
  head_ = (head_ + 1) % kSlots;
  --count_;
}

// Claims steps of the walk into free slots, up to the window, and starts
// their fetches; without a fetcher, one step at a time.
void ReadAhead::Fill() {
  const std::size_t window = fetcher_ ? window_ : 1;
  while (!walked_ && count_ < window) {
    const std::uint32_t i = static_cast<std::uint32_t>((head_ + count_) % kSlots);
    Slot& s = slots_[i];
    s = Slot();
    if (!walk_(s.table)) {
      walked_ = true;
      return;
    }
    ++count_;
    Table& t = s.table;
    t.text = TableBytes(buffers_.get() + i * (kSlotRoom + kSlotBytes) + kSlotRoom, kSlotBytes);
    if (t.fileName.empty()) {
      s.done = true;  // a folder that could not be listed
    } else if (t.kind == EntryKind::kOther) {
      // A FIFO, socket or device the listing named as such is never opened.
      t.failure = Failure{"open", FilePath(t.dir->path(), t.fileName), {}, "not a regular file"};
      t.dir.reset();
      s.done = true;
    } else if (fetcher_) {
      Start(i);
    }
  }
}

void ReadAhead::Start(std::uint32_t i) {
  Slot& s = slots_[i];
  Table& t = s.table;
  fetcher_->Start({i, t.dir.get(), t.fileName, t.kind, t.text.data(), t.text.capacity()});
  s.started = true;
  ++fetching_;
}

// Fetches the slot's table on the driver: without a fetcher, and for what a
// fetcher handed back to be fetched again. No descriptor to be had means
// the window holds them: once it has given them back, the table is fetched
// once more, and a failure then is the table's.
void ReadAhead::Fetch(Slot& slot, std::uint32_t i) {
  Table& t = slot.table;
  const FetchJob job{i, t.dir.get(), t.fileName, t.kind, t.text.data(), t.text.capacity()};
  Fetched d = FetchHere(job);
  if (d.again) {
    Drain();
    d = FetchHere(job);
  }
  d.again = false;
  Mark(d);
}

// Waits for every fetch in flight, and closes the files of the tables
// behind the front that hold one: they are fetched again in their turn.
void ReadAhead::Drain() {
  while (fetching_ > 0) {
    done_.clear();
    fetcher_->Wait(done_);
    for (Fetched& d : done_) Mark(d);
  }
  for (std::size_t k = 1; k < count_; ++k) {
    Slot& s = At(k);
    if (s.done && s.table.file && !s.error) {
      s.table.file.reset();
      s.table.text.Resize(0);
      s.done = s.started = false;
    }
  }
}

// A fetch the fetcher is done with.
void ReadAhead::Mark(Fetched& d) {
  Slot& s = slots_[d.slot];
  Table& t = s.table;
  if (s.started) {
    s.started = false;
    --fetching_;
  }
  if (d.again) return;  // fetched again when it is the front
  t.text.Resize(d.got);
  t.file = std::move(d.file);
  if (d.failure) t.failure = std::move(d.failure);
  s.error = d.error;
  s.done = true;
}

bool ReadAhead::Next(Table& t) {
  Release();
  t = Table();
  Fill();
  if (count_ == 0) return false;
  Slot& front = slots_[head_];
  while (!front.done) {
    if (!front.started) {
      Fetch(front, static_cast<std::uint32_t>(head_));
      continue;
    }
    done_.clear();
    fetcher_->Wait(done_);
    for (Fetched& d : done_) Mark(d);
  }
  handed_ = true;
  if (front.error) std::rethrow_exception(std::exchange(front.error, nullptr));
  t = std::move(front.table);
  // Its folder stays open while the table does: a ring's table may have to
  // be opened again beneath it.
  if (!t.file) t.dir.reset();
  if (t.file && t.file->IsConsole()) ReadConsole(t);
  return true;
}

// The run's own console file, which grows with every line printed: read
// when the driver takes it, as one table at a time would be, or only as far
// as it reached when the run began.
void ReadAhead::ReadConsole(Table& t) {
  if (console_ == Console::kAsAtStart) t.file->EndAtStart();
  Failure f;
  std::size_t n = 0;
  while (n < t.text.capacity()) {
    std::size_t got = 0;
    if (!t.file->Read(t.text.data() + n, t.text.capacity() - n, got, f)) {
      t.failure = std::move(f);
      t.file.reset();
      t.text.Resize(0);
      return;
    }
    if (got == 0) {
      t.file.reset();
      break;
    }
    n += got;
  }
  t.text.Resize(n);
}

}  // namespace lexiweave

#include "app/read_ahead.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <utility>

namespace lexiweave {
namespace {

// Most tables are a few KiB: one allocation of this size holds them, and
// the allocator hands it back again and again without touching the system.
constexpr std::size_t kFirstRead = 64 * 1024;

// All that the tables of read-ahead hold, from the moment one is claimed
// until the driver is done with it: being read (as much as it may grow to
// then), ready, and in the driver's hands. Enough to ride over a slow open;
// with the driver's piece and the gathered output beside it, the whole run
// stays within 32 MiB whatever the tree holds.
constexpr std::size_t kBudget = std::size_t{12} << 20;
constexpr std::size_t kMaxSlots = 192;
constexpr unsigned kMaxBigLoads = 2;
// Tables a reader waits to have room for once it found none, and that the
// driver takes at most at once: it gives their room back only when it comes
// for more, and a reader should not wait for all of it.
constexpr std::size_t kGoOn = 16;
constexpr std::size_t kMaxTaken = 32;

// An open that takes longer than this waits on the storage: on a page
// cache it takes some microseconds, on a share or behind a scanner
// milliseconds. A thread the system lets wait for a core takes as long now
// and then, and more threads would only make that worse: so the workers
// double only when most of the last opens were slow.
constexpr auto kSlowOpen = std::chrono::microseconds(300);
constexpr unsigned kOpensSeen = 8;
constexpr unsigned kSlowOpens = 6;

// Buffers kept for the next tables. Those of a piece cost the system far
// more to hand out anew, page by page, than to keep; freed, the allocator
// kept them anyway, in one heap per thread, and tables of 8 to 12 MiB
// reached 33.5 MiB.
constexpr std::size_t kMaxSpare = 160;
constexpr std::size_t kMaxSpareBig = 2;

}  // namespace

void Buffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

ReadAhead::ReadAhead(Walk walk, unsigned workers, Console console, unsigned maxWorkers,
                     std::unique_ptr<TableLoader> loader)
    : walk_(std::move(walk)), console_(console), maxWorkers_(std::max(maxWorkers, workers)),
      loader_(std::move(loader)) {
  threads_.reserve(maxWorkers_);
  if (loader_) {
    try {
      threads_.emplace_back([this] { LoadMany(); });
      return;
    } catch (const std::exception&) {
      // No thread for the loader: workers, or none, as without one.
      loader_.reset();
    }
  }
  for (unsigned i = 0; i < workers; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      // Fewer threads to be had (the system's limit, or memory for their
      // stacks), or none: the tables are the same, and with none Next reads
      // every table itself. Nothing is lost but speed, so no line.
      break;
    }
  }
}

// As many workers again, up to the most there may be: on storage where each
// open waits, the tables in flight double until the driver waits no more.
// Called by the driver alone, which alone starts threads.
void ReadAhead::MoreWorkers() {
  if (loader_) return;
  const std::size_t more = std::max<std::size_t>(threads_.size(), 1);
  for (std::size_t i = 0; i < more && threads_.size() < maxWorkers_; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::exception&) {
      return;  // as at the start: only speed is lost
    }
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
  for (std::thread& t : threads_) t.join();
}

unsigned ReadAhead::DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::min(cores > 1 ? cores - 1 : 0u, 3u);
}

// Opens the table and reads its beginning, up to `limit` bytes; a longer
// table is left open for the driver to read on.
void ReadAhead::Load(Table& t, std::size_t limit) {
  Failure f;
  const auto start = std::chrono::steady_clock::now();
  t.file = t.dir->ReadFile(t.fileName, f);
  const bool slow = std::chrono::steady_clock::now() - start > kSlowOpen;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opens_ = (opens_ << 1) | (slow ? 1u : 0u);
    if (++opensSeen_ >= kOpensSeen &&
        static_cast<unsigned>(std::popcount(opens_ & ((1u << kOpensSeen) - 1))) >= kSlowOpens) {
      slowOpen_ = true;
    }
  }
  // Open, the table needs its folder no more.
  t.dir.reset();
  if (!t.file) {
    t.failure = std::move(f);
    return;
  }
  if (t.file->IsConsole()) {
    if (console_ == Console::kInTurn) {
      t.inTurn = true;
      return;
    }
    t.file->EndAtStart();
  }
  ReadStart(t, limit);
}

void ReadAhead::ReadStart(Table& t, std::size_t limit) {
  Buffer& text = t.text;
  text.Reserve(kFirstRead);
  Failure f;
  while (true) {
    if (text.size() == text.capacity()) {
      if (text.capacity() >= limit) return;  // more to come, read by the driver
      Grow(text);
    }
    std::size_t got = 0;
    if (!t.file->Read(text.data() + text.size(), text.capacity() - text.size(), got, f)) {
      t.failure = std::move(f);
      t.file.reset();
      return;
    }
    if (got == 0) break;
    text.Resize(text.size() + got);
  }
  t.file.reset();
}

// Moves what `text` holds into a buffer of a whole piece, one kept for the
// purpose where there is one, and keeps the small one for the next tables.
void ReadAhead::Grow(Buffer& text) {
  Buffer big;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!spareBig_.empty()) {
      big = std::move(spareBig_.back());
      spareBig_.pop_back();
    }
  }
  big.Reserve(kPiece);
  std::memcpy(big.data(), text.data(), text.size());
  big.Resize(text.size());
  Buffer small = std::exchange(text, std::move(big));
  small.Resize(0);
  std::lock_guard<std::mutex> lock(mutex_);
  if (spare_.size() < kMaxSpare) spare_.push_back(std::move(small));
}

bool ReadAhead::HasRoom() const {
  return held_ + kFirstRead <= kBudget && slots_.size() < kMaxSlots;
}

// Room for a good many tables: a reader that waited for room goes on then,
// not for every table taken.
bool ReadAhead::RoomToGoOn() const {
  return held_ + kGoOn * kFirstRead <= kBudget && slots_.size() + kGoOn <= kMaxSlots;
}

// Claims the next step of the walk and reads it, or starts it through the
// loader; called with the lock held, which it lets go meanwhile. False at
// the end of the walk, or when a step failed to be taken: then nothing more
// is claimed.
bool ReadAhead::Claim(std::unique_lock<std::mutex>& lock) {
  Slot* slot = nullptr;
  try {
    slot = &slots_.emplace_back();
    if (!walk_(slot->table)) {
      slots_.pop_back();
      End();
      return false;
    }
    if (!slot->table.fileName.empty()) {
      if (loader_) {
        StartLoad(*slot, lock);
        return true;  // ready when the loader is done with it
      }
      ReadHere(*slot, lock);
    }
    Ready(*slot);
    // Waking the driver costs a system call: only when it sleeps.
    if (driverWaiting_ && slots_.front().ready) ready_.notify_one();
    return true;
  } catch (...) {
    // Most likely an allocation that failed: the driver meets it in its
    // turn, and the run stops there.
    if (!lock.owns_lock()) lock.lock();
    if (slot != nullptr) {
      slot->table = Table();
      slot->error = std::current_exception();
      slot->ready = true;
    } else {
      error_ = std::current_exception();
    }
    End();
    return false;
  }
}

// As much as a table may take while it is read, counted until GiveBack;
// what it does not take goes back once it is read. A whole piece for two
// tables in flight at most: each reserves it until its open is done, which
// on slow storage would keep all the others from starting. The rest read
// their beginning, and the driver reads on.
std::size_t ReadAhead::Reserve() {
  const bool big = bigLoads_ < kMaxBigLoads && kBudget - held_ >= kPiece;
  bigLoads_ += big;
  const std::size_t room = big ? kPiece : kFirstRead;
  held_ += room;
  return room;
}

void ReadAhead::GiveBack(std::size_t room) {
  held_ -= room;
  bigLoads_ -= room == kPiece;
}

// A buffer the driver is done with, from `spare`: freeing on one thread what
// another allocated costs both of them the allocator's lock.
void ReadAhead::TakeSpare(std::vector<Buffer>& spare, Buffer& text) {
  if (spare.empty()) return;
  text = std::move(spare.back());
  spare.pop_back();
}

// Reads the slot's table on this thread, with the lock let go.
void ReadAhead::ReadHere(Slot& slot, std::unique_lock<std::mutex>& lock) {
  TakeSpare(spare_, slot.table.text);
  const std::size_t room = Reserve();
  lock.unlock();
  try {
    Load(slot.table, room);
  } catch (...) {
    lock.lock();
    GiveBack(room);
    throw;
  }
  lock.lock();
  GiveBack(room);
}

// Hands the slot's table to the loader, into a buffer of all its room: the
// loader reads into it without coming back.
void ReadAhead::StartLoad(Slot& slot, std::unique_lock<std::mutex>& lock) {
  Table& t = slot.table;
  const std::size_t room = Reserve();
  TakeSpare(room == kPiece && !spareBig_.empty() ? spareBig_ : spare_, t.text);
  t.text.Reserve(room);
  const std::uint64_t tag = nextTag_++;
  loading_.emplace(tag, std::make_pair(&slot, room));
  lock.unlock();
  try {
    loader_->Start(*t.dir, t.fileName, t.text.data(), room, tag);
  } catch (...) {
    // Not started: nothing of it will be done.
    lock.lock();
    loading_.erase(tag);
    GiveBack(room);
    throw;
  }
  lock.lock();
}

// The slot's step may go to the driver; called with the lock held.
void ReadAhead::Ready(Slot& slot) {
  slot.ready = true;
  held_ += slot.table.text.capacity();
}

// Nothing more is claimed; called with the lock held.
void ReadAhead::End() {
  ended_ = true;
  if (driverWaiting_) ready_.notify_one();
  room_.notify_all();
}

// Full: sleeps until there is room for a good many tables, not for every
// table taken.
void ReadAhead::WaitForRoom(std::unique_lock<std::mutex>& lock) {
  ++workersWaiting_;
  room_.wait(lock, [this] { return stopping_ || ended_ || RoomToGoOn(); });
  --workersWaiting_;
}

void ReadAhead::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (!stopping_ && !ended_ && !HasRoom()) WaitForRoom(lock);
    if (stopping_ || ended_ || !Claim(lock)) return;
  }
}

// The loader's thread: claims steps of the walk in its order while there is
// room, starts their tables through the loader, and marks each ready as it
// is done, whichever order they end in.
void ReadAhead::LoadMany() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::vector<TableLoader::Done> done;
  while (!stopping_) {
    while (!stopping_ && !ended_ && HasRoom() && loading_.size() < kLoaderDepth) {
      if (!Claim(lock)) break;
    }
    if (stopping_) break;
    if (loading_.empty()) {
      if (ended_) break;
      WaitForRoom(lock);
      continue;
    }
    lock.unlock();
    done.clear();
    try {
      loader_->Wait(done);
    } catch (...) {
      lock.lock();
      error_ = std::current_exception();
      End();
      return;
    }
    lock.lock();
    for (TableLoader::Done& d : done) Loaded(d, lock);
    if (driverWaiting_ && !slots_.empty() && slots_.front().ready) ready_.notify_one();
  }
}

// A table the loader is done with; called with the lock held.
void ReadAhead::Loaded(TableLoader::Done& d, std::unique_lock<std::mutex>& lock) {
  const auto it = loading_.find(d.tag);
  auto [slot, room] = it->second;
  loading_.erase(it);
  Table& t = slot->table;
  t.dir.reset();
  GiveBack(room);
  t.text.Resize(d.got);
  t.file = std::move(d.file);
  if (d.failure) t.failure = std::move(d.failure);
  if (t.file && t.file->IsConsole()) {
    // The run's own console file, read as for the workers: from its start.
    Failure f;
    t.text.Resize(0);
    if (!t.file->Seek(0, f)) {
      t.failure = std::move(f);
      t.file.reset();
    } else if (console_ == Console::kInTurn) {
      t.inTurn = true;
    } else {
      // Not ready yet, so nobody else touches it meanwhile.
      t.file->EndAtStart();
      lock.unlock();
      ReadStart(t, room);
      lock.lock();
    }
  }
  Ready(*slot);
}

bool ReadAhead::Next(Table& t) {
  if (t.text.capacity() == kFirstRead || t.text.capacity() == kPiece) {
    t.text.Resize(0);
    done_.push_back(std::move(t.text));
  }
  if (taken_.empty() && !Take()) return false;
  t = std::move(taken_.front());
  taken_.pop_front();
  if (t.inTurn) {
    t.inTurn = false;
    ReadStart(t, kPiece);
  }
  return true;
}

// Moves every ready step at the front into `taken_`, so that the lock is
// taken once for many tables; false at the end of the walk.
bool ReadAhead::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  held_ -= takenBytes_;
  takenBytes_ = 0;
  for (Buffer& b : done_) {
    const bool big = b.capacity() == kPiece;
    std::vector<Buffer>& spare = big ? spareBig_ : spare_;
    if (spare.size() < (big ? kMaxSpareBig : kMaxSpare)) spare.push_back(std::move(b));
  }
  done_.clear();
  // What the driver let go may be room for the readers that wait for it.
  if (workersWaiting_ > 0 && RoomToGoOn()) {
    room_.notify_all();
  }
  while (slots_.empty() || !slots_.front().ready) {
    if (slots_.empty() && ended_) {
      if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
      return false;
    }
    // The storage keeps the driver waiting: more tables in flight.
    if (slowOpen_ && threads_.size() < maxWorkers_) {
      slowOpen_ = false;
      opens_ = 0;
      opensSeen_ = 0;
      MoreWorkers();
    }
    // Rather than wait for the workers, read on ahead of them: on a machine
    // with few cores the driver is one of the readers. With a loader, its
    // thread reads ahead of the driver, many tables at a time.
    if (!ended_ && !loader_ && HasRoom()) {
      Claim(lock);
      continue;
    }
    driverWaiting_ = true;
    ready_.wait(lock);
    driverWaiting_ = false;
  }
  // What is taken still counts against the budget until the next Take.
  while (!slots_.empty() && slots_.front().ready && taken_.size() < kMaxTaken) {
    if (slots_.front().error) {
      if (!taken_.empty()) break;  // the steps before it first
      const std::exception_ptr error = std::move(slots_.front().error);
      slots_.pop_front();
      std::rethrow_exception(error);
    }
    takenBytes_ += slots_.front().table.text.capacity();
    taken_.push_back(std::move(slots_.front().table));
    slots_.pop_front();
  }
  if (workersWaiting_ > 0 && RoomToGoOn()) {
    room_.notify_all();
  }
  return true;
}

}  // namespace lexiweave

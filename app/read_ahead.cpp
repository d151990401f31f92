#include "app/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <system_error>

namespace lexiweave {
namespace {

// Most tables are a few KiB: one allocation of this size holds them, and
// the allocator hands it back again and again without touching the system.
constexpr std::size_t kFirstRead = 64 * 1024;

// What read-ahead may hold before it waits for the driver: enough to ride
// over a slow open, little enough that memory stays flat.
constexpr std::size_t kBudget = std::size_t{8} << 20;
constexpr std::size_t kMaxSlots = 64;

}  // namespace

void Buffer::Reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

ReadAhead::ReadAhead(Disk& disk, Walk walk, unsigned workers) : disk_(disk), walk_(std::move(walk)) {
  try {
    for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  } catch (const std::system_error&) {
    // Fewer threads to be had, or none: with none, Next reads every table.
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

// Reads the table's beginning, up to a piece; a longer table is left open
// for the driver to read on.
void ReadAhead::Load(Table& t) {
  Failure f;
  t.file = disk_.ReadFile("./" + t.folder, t.fileName, f);
  if (!t.file) {
    t.failure = std::move(f);
    return;
  }
  Buffer& text = t.text;
  text.Reserve(kFirstRead);
  while (true) {
    if (text.size() == text.capacity()) {
      if (text.capacity() >= kPiece) return;  // more to come, read by the driver
      text.Reserve(std::min(kPiece, text.capacity() * 2));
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

bool ReadAhead::HasRoom() const { return held_ < kBudget && slots_.size() < kMaxSlots; }

// Claims the next step of the walk and reads it; called with the lock held,
// which it lets go while reading. False at the end of the walk.
bool ReadAhead::Claim(std::unique_lock<std::mutex>& lock) {
  Slot& slot = slots_.emplace_back();
  if (!walk_(slot.table)) {
    slots_.pop_back();
    ended_ = true;
    if (driverWaiting_) ready_.notify_one();
    room_.notify_all();
    return false;
  }
  if (!slot.table.fileName.empty()) {
    // A buffer the driver is done with: freeing on one thread what another
    // allocated costs both of them the allocator's lock.
    if (!spare_.empty()) {
      slot.table.text = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    Load(slot.table);
    lock.lock();
  }
  slot.ready = true;
  held_ += slot.table.text.capacity();
  // Waking the driver costs a system call: only when it sleeps.
  if (driverWaiting_ && slots_.front().ready) ready_.notify_one();
  return true;
}

void ReadAhead::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    if (!stopping_ && !ended_ && !HasRoom()) {
      // Full: sleep until half of it is taken, not for every table taken.
      ++workersWaiting_;
      room_.wait(lock, [this] {
        return stopping_ || ended_ || (held_ <= kBudget / 2 && slots_.size() <= kMaxSlots / 2);
      });
      --workersWaiting_;
    }
    if (stopping_ || ended_ || !Claim(lock)) return;
  }
}

bool ReadAhead::Next(Table& t) {
  if (t.text.capacity() == kFirstRead) {
    t.text.Resize(0);
    done_.push_back(std::move(t.text));
  }
  if (taken_.empty() && !Take()) return false;
  t = std::move(taken_.front());
  taken_.pop_front();
  return true;
}

// Moves every ready step at the front into `taken_`, so that the lock is
// taken once for many tables; false at the end of the walk.
bool ReadAhead::Take() {
  std::unique_lock<std::mutex> lock(mutex_);
  held_ -= takenBytes_;
  takenBytes_ = 0;
  for (Buffer& b : done_) {
    if (spare_.size() < kMaxSlots) spare_.push_back(std::move(b));
  }
  done_.clear();
  while (slots_.empty() || !slots_.front().ready) {
    if (slots_.empty() && ended_) return false;
    // Rather than wait for the workers, read on ahead of them: on a machine
    // with few cores the driver is one of the readers.
    if (!ended_ && HasRoom()) {
      Claim(lock);
      continue;
    }
    driverWaiting_ = true;
    ready_.wait(lock);
    driverWaiting_ = false;
  }
  // What is taken still counts against the budget until the next Take.
  while (!slots_.empty() && slots_.front().ready) {
    takenBytes_ += slots_.front().table.text.capacity();
    taken_.push_back(std::move(slots_.front().table));
    slots_.pop_front();
  }
  if (workersWaiting_ > 0 && held_ <= kBudget / 2 && slots_.size() <= kMaxSlots / 2) {
    room_.notify_all();
  }
  return true;
}

}  // namespace lexiweave

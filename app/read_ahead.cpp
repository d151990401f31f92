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

void ReadAhead::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    room_.wait(lock, [this] {
      return stopping_ || ended_ || (held_ < kBudget && slots_.size() < kMaxSlots);
    });
    if (stopping_ || ended_) return;
    Slot& slot = slots_.emplace_back();
    if (!walk_(slot.table)) {
      slots_.pop_back();
      ended_ = true;
      ready_.notify_all();
      room_.notify_all();
      return;
    }
    if (!slot.table.fileName.empty()) {
      lock.unlock();
      Load(slot.table);
      lock.lock();
    }
    slot.ready = true;
    held_ += slot.table.text.capacity();
    ready_.notify_all();
  }
}

bool ReadAhead::Next(Table& t) {
  if (threads_.empty()) {
    t = Table();
    if (!walk_(t)) return false;
    if (!t.fileName.empty()) Load(t);
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait(lock, [this] { return (!slots_.empty() && slots_.front().ready) || (slots_.empty() && ended_); });
  if (slots_.empty()) return false;
  held_ -= slots_.front().table.text.capacity();
  t = std::move(slots_.front().table);
  slots_.pop_front();
  room_.notify_one();
  return true;
}

}  // namespace lexiweave

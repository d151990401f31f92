// Parts of tables read again, to tell whether a mark met again is one
// defined before, and where: the set of marks keeps no mark's bytes, only
// the place where each was defined. A place is a table's beginning, or the
// beginning of a row in it, every few kilobytes; it is read again as the
// walk read it (the same folder and name beneath the base folder, the same
// decoding, cleaning and reading), from the reading's state the walk left
// there, on threads of their own, a few places kept read.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <algorithm>
#include <string_view>
#include <string>
#include <thread>
#include <vector>

#include "app/csv.h"
#include "env/fs_ops.h"

namespace lexiweave {

/// A table the check read: where it lies, and whether its header line
/// was passed over.
struct TableRecord {
  std::uint32_t folder = 0;
  bool headerLine = false;
  EntryKind kind = EntryKind::kUnknown;  // what its folder's listing said of it
  RowScanner::Between between;  // where the reading stood at its beginning
  std::uint32_t firstPlace = 0;
  std::string_view name;  // in Records::names
};

/// Names kept by one thread and read by others: each stays where it was
/// put, packed one behind the other (a string each would cost as much
/// again in the heap's own records).
class Names {
 public:
  std::string_view Keep(std::string_view name) {
    if (name.size() > kChunk - used_) {
      chunks_.emplace_back(new char[std::max(kChunk, name.size())]);
      used_ = name.size() > kChunk ? kChunk : 0;
      if (name.size() > kChunk) {
        std::copy(name.begin(), name.end(), chunks_.back().get());
        return {chunks_.back().get(), name.size()};
      }
    }
    char* at = chunks_.back().get() + used_;
    std::copy(name.begin(), name.end(), at);
    used_ += name.size();
    return {at, name.size()};
  }

 private:
  static constexpr std::size_t kChunk = std::size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> chunks_;
  std::size_t used_ = kChunk;
};

/// A place: its table, where it begins in the table's bytes and on which
/// line. Sixteen bytes: a place within a table begins before its 2^40th
/// byte (further on, none is made).
class PlaceRecord {
 public:
  static constexpr std::uint64_t kMostOffset = (std::uint64_t{1} << 40) - 1;
  PlaceRecord() = default;
  PlaceRecord(std::uint32_t table, std::uint64_t offset, std::uint64_t line)
      : at_(offset | std::uint64_t{table} << 40), line_(line) {}
  std::uint32_t table() const { return static_cast<std::uint32_t>(at_ >> 40); }
  std::uint64_t offset() const { return at_ & kMostOffset; }
  std::uint64_t line() const { return line_; }

 private:
  std::uint64_t at_ = 0;
  std::uint64_t line_ = 1;
};
static_assert(sizeof(PlaceRecord) == 16);

/// Records appended by one thread and read by others while it appends:
/// what was appended before a reader heard of it stays where it is.
template <class T>
class Appended {
 public:
  explicit Appended(std::size_t most) : chunks_(new std::unique_ptr<T[]>[most / kChunk + 1]) {}
  void Append(T item) {
    const std::size_t n = size_.load(std::memory_order_relaxed);
    if (n % kChunk == 0) chunks_[n / kChunk].reset(new T[kChunk]);
    chunks_[n / kChunk][n % kChunk] = std::move(item);
    size_.store(n + 1, std::memory_order_release);
  }
  const T& operator[](std::size_t i) const { return chunks_[i / kChunk][i % kChunk]; }
  T& back() { return At(size_.load(std::memory_order_relaxed) - 1); }
  std::size_t size() const { return size_.load(std::memory_order_acquire); }

 private:
  T& At(std::size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  static constexpr std::size_t kChunk = 4096;
  std::unique_ptr<std::unique_ptr<T[]>[]> chunks_;
  std::atomic<std::size_t> size_{0};
};

/// What the check read, to find it again.
struct Records {
  Records();
  Names names;  // of the tables and folders
  Appended<std::string_view> folders;
  Appended<TableRecord> tables;
  Appended<PlaceRecord> places;
};

/// A mark met where a mark with its tag was defined before: the places
/// where those were (ascending), and, once answered, where it was first
/// defined if it was, and what could not be read again.
struct Question {
  std::string mark;  ///< its first kMarkHeld bytes
  std::uint64_t length = 0, hash = 0;
  std::uint32_t place = 0;
  std::uint64_t line = 0;
  std::vector<std::uint32_t> places;

  bool defined = false;
  std::uint32_t firstTable = 0;
  std::uint64_t firstLine = 0;
  std::vector<Failure> failures;
  std::exception_ptr error;  ///< met while answering (no memory left)
  std::atomic<bool> answered{false};
};

/// Answers questions on threads of their own, each place always on the
/// same thread, which keeps the places it read last.
class Rereads {
 public:
  Rereads(std::shared_ptr<Folder> base, const Records& records);
  ~Rereads();
  Rereads(const Rereads&) = delete;
  Rereads& operator=(const Rereads&) = delete;

  /// Has every question in `questions` answered, here when no thread can
  /// be had; empties `questions`.
  void Ask(std::vector<Question*>& questions);
  /// Waits until `q` is answered.
  void Wait(const Question& q);

 private:
  class Reader;
  struct Worker {
    std::condition_variable asked;  // a question waits, or the run ends
    std::deque<Question*> queue;
    std::unique_ptr<Reader> reader;
    std::thread thread;
  };
  void Work(Worker& w);

  std::shared_ptr<Folder> base_;
  const Records& records_;
  std::unique_ptr<Reader> here_;  // for when no thread can be had
  std::mutex mutex_;
  std::condition_variable answered_;  // the question awaited was answered
  std::atomic<const Question*> awaited_{nullptr};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::size_t unanswered_ = 0;  // questions asked of the threads
  bool stopping_ = false;
  bool noThreads_ = false;
  std::atomic<bool> opensWait_{false};  // an open of a reader waited on the storage
};

}  // namespace lexiweave

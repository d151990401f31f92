// Tables opened and read on other threads while the driver cleans and
// writes, handed back in walk order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "env/fs_ops.h"

namespace lexiweave {

/// Bytes in one piece of a table: a table longer than this is read, cleaned
/// and written a piece at a time.
inline constexpr std::size_t kPiece = std::size_t{4} << 20;

/// A byte buffer that, unlike std::string, is not filled when it grows.
class Buffer {
 public:
  Buffer() = default;
  /// Moved from, a buffer is empty and holds nothing.
  Buffer(Buffer&& o) noexcept
      : data_(std::move(o.data_)), size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    data_ = std::move(o.data_);
    size_ = std::exchange(o.size_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    return *this;
  }
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void Resize(std::size_t n) { size_ = n; }
  /// Grows to at least `capacity`, keeping the bytes held.
  void Reserve(std::size_t capacity);

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// One step of the walk: a folder that could not be listed (no `fileName`),
/// or a table with its beginning read.
struct Table {
  std::string folder;
  std::string fileName;
  /// The folder the table lies in, open while it is read.
  std::shared_ptr<Folder> dir;
  /// Why the folder could not be listed, or the table not read.
  std::optional<Failure> failure;
  /// Still open when the table goes on behind `text`.
  std::unique_ptr<TableFile> file;
  Buffer text;
  /// The run's own console file, which grows with every line printed: it
  /// is read when the driver takes it, as one table at a time would be.
  bool inTurn = false;
};

class ReadAhead {
 public:
  /// Names the next step in walk order (`folder`, and `fileName` or
  /// `failure`); false after the last. Called by one thread at a time.
  using Walk = std::function<bool(Table&)>;

  /// How the run's own console file is read when the walk meets it: in
  /// its turn, as one table at a time would be, with the lines printed so
  /// far; or ahead, as it was when the run began.
  enum class Console { kInTurn, kAsAtStart };

  /// With no workers every table is read by Next itself; with some, Next
  /// still reads ahead itself whenever the next table is not ready yet.
  /// Where opening a table keeps the driver waiting (a network share, a
  /// virus scanner, a synced folder), more workers start, up to
  /// `maxWorkers`: a thread that waits on the storage costs no core.
  /// With a `loader`, one thread keeps up to kLoaderDepth tables in flight
  /// through it instead, and the driver only takes what is ready.
  ReadAhead(Walk walk, unsigned workers, Console console = Console::kInTurn,
            unsigned maxWorkers = kMaxWorkers, std::unique_ptr<TableLoader> loader = nullptr);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// The next step in walk order; false after the last. What a thread met
  /// while it read (an allocation that failed) is thrown here, in walk
  /// order, and nothing more is read.
  bool Next(Table& t);

  /// One per spare core, a few at most: as many as start.
  static unsigned DefaultWorkers();
  /// As many as may run when opens are slow.
  static constexpr unsigned kMaxWorkers = 32;
  /// Tables in flight through a loader.
  static constexpr unsigned kLoaderDepth = 64;

 private:
  struct Slot {
    Table table;
    std::exception_ptr error;  // in place of the table
    bool ready = false;
  };
  void Work();
  void LoadMany();
  void WaitForRoom(std::unique_lock<std::mutex>& lock);
  bool HasRoom() const;
  bool RoomToGoOn() const;
  bool Claim(std::unique_lock<std::mutex>& lock);
  std::size_t Reserve();
  void GiveBack(std::size_t room);
  static void TakeSpare(std::vector<Buffer>& spare, Buffer& text);
  void ReadHere(Slot& slot, std::unique_lock<std::mutex>& lock);
  void StartLoad(Slot& slot, std::unique_lock<std::mutex>& lock);
  void Loaded(TableLoader::Done& d, std::unique_lock<std::mutex>& lock);
  void Ready(Slot& slot);
  void End();
  bool Take();
  void Load(Table& t, std::size_t limit);
  void MoreWorkers();
  void ReadStart(Table& t, std::size_t limit);
  void Grow(Buffer& text);

  Walk walk_;
  const Console console_;
  const unsigned maxWorkers_;
  std::mutex mutex_;
  std::condition_variable ready_;  // the front slot is ready, or the walk ended
  std::condition_variable room_;   // read-ahead may go on, or must stop
  std::deque<Slot> slots_;         // claimed steps, in walk order
  // Bytes that claimed tables hold, or may grow to while they are read, and
  // that the driver holds until its next Take.
  std::size_t held_ = 0;
  unsigned bigLoads_ = 0;  // tables being read that may take a whole piece
  bool ended_ = false;
  std::exception_ptr error_;  // met where there was no slot to keep it in
  bool stopping_ = false;
  bool driverWaiting_ = false;
  int workersWaiting_ = 0;
  // Whether the last opens took long, a bit each, the last lowest; and
  // whether most of them did since workers were last added: the storage,
  // not the cores, keeps the driver waiting.
  unsigned opens_ = 0;
  unsigned opensSeen_ = 0;
  bool slowOpen_ = false;
  std::vector<Buffer> spare_;     // buffers to read the next tables into
  std::vector<Buffer> spareBig_;  // the same, of a whole piece

  // With a loader: its thread's tables in flight, by their tag, and the
  // room each was given.
  std::unique_ptr<TableLoader> loader_;
  std::unordered_map<std::uint64_t, std::pair<Slot*, std::size_t>> loading_;
  std::uint64_t nextTag_ = 0;

  // The driver's own, touched without the lock: steps taken from the front
  // of `slots_` in one go, their bytes, and buffers it is done with.
  std::deque<Table> taken_;
  std::size_t takenBytes_ = 0;
  std::vector<Buffer> done_;
  std::vector<std::thread> threads_;
};

}  // namespace lexiweave

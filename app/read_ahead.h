// The tables of the walk, fetched ahead into a window of buffers while the
// driver cleans and writes, and handed to it in walk order.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "env/fs_ops.h"

namespace lexiweave {

/// Tables in flight at most, each fetched into a buffer of its own.
inline constexpr std::size_t kSlots = 64;
/// A table's buffer: most tables are a few KiB and fit; a longer one is
/// read on, in its turn, into the same buffer by whoever takes it.
inline constexpr std::size_t kSlotBytes = std::size_t{128} << 10;
/// Free in front of a buffer, for what the cleaning of a table that arrives
/// in pieces holds back from the piece before.
inline constexpr std::size_t kSlotRoom = 16;
/// All that the window holds, made once: a run's tables cost this and not a
/// byte more, whatever the tree holds.
inline constexpr std::size_t kWindowBytes = kSlots * (kSlotRoom + kSlotBytes);

/// A table's bytes in its buffer of the window, with kSlotRoom free in
/// front; the driver's until it asks for the next table.
class TableBytes {
 public:
  TableBytes() = default;
  TableBytes(char* data, std::size_t capacity) : data_(data), capacity_(capacity) {}
  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void Resize(std::size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

/// One step of the walk: a folder that could not be listed (no `fileName`),
/// or a table with its beginning read.
struct Table {
  std::string folder;
  std::string fileName;
  EntryKind kind = EntryKind::kUnknown;
  /// The folder the table lies in, open until the table is fetched.
  std::shared_ptr<Folder> dir;
  /// Why the folder could not be listed, or the table not read.
  std::optional<Failure> failure;
  /// Still open when the table goes on behind `text`.
  std::unique_ptr<TableFile> file;
  TableBytes text;
};

class ReadAhead {
 public:
  /// Names the next step in walk order (`folder`, and `fileName`, `dir`
  /// and `kind`, or `failure`); false after the last.
  using Walk = std::function<bool(Table&)>;

  /// How the run's own console file is read when the walk meets it: in
  /// its turn, as one table at a time would be, with the lines printed so
  /// far; or as it was when the run began.
  enum class Console { kInTurn, kAsAtStart };

  /// Fetches with `fetcher`, up to kSlots tables ahead; with none, Next
  /// reads each table itself.
  ReadAhead(Walk walk, std::unique_ptr<Fetcher> fetcher, Console console = Console::kInTurn);
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  /// The next step in walk order; false after the last. The table handed
  /// out before is done with: its buffer and file go back to the window.
  /// What stopped a fetch (memory) is thrown here, in walk order.
  bool Next(Table& t);

  /// Tables in flight at most: the window, less what the descriptors the
  /// process may still open leave room for.
  std::size_t window() const { return window_; }

  /// What fetches a run's tables on `disk`: its ring where it has one, else
  /// `workers` threads (up to `maxWorkers` while opens wait on the
  /// storage), else nothing.
  static std::unique_ptr<Fetcher> For(Disk& disk, unsigned workers, unsigned maxWorkers = kMaxWorkers);
  /// Threads that fetch: `workers` to begin with, twice as many while most
  /// opens wait on the storage, up to `maxWorkers`; a thread that waits on
  /// a share or a scanner costs no core.
  static std::unique_ptr<Fetcher> Threads(unsigned workers, unsigned maxWorkers = kMaxWorkers);
  /// One per spare core, a few at most: as many as start.
  static unsigned DefaultWorkers();
  static constexpr unsigned kMaxWorkers = 32;

 private:
  struct Slot {
    Table table;
    bool started = false;  // with the fetcher
    bool done = false;
    std::exception_ptr error;
  };
  void Release();
  void Fill();
  void Start(std::uint32_t i);
  void Fetch(Slot& slot, std::uint32_t i);
  void Mark(Fetched& d);
  void Drain();
  void ReadConsole(Table& t);
  Slot& At(std::size_t k) { return slots_[(head_ + k) % kSlots]; }

  Walk walk_;
  const Console console_;
  // The buffers, then the fetcher that writes into them, so that it is
  // gone before they are.
  std::unique_ptr<char[]> buffers_;
  std::unique_ptr<Fetcher> fetcher_;
  std::vector<Slot> slots_;
  std::size_t window_ = 1;
  std::size_t head_ = 0;      // the slot of the oldest step claimed
  std::size_t count_ = 0;     // steps claimed, from head_ on
  std::size_t fetching_ = 0;  // of them, with the fetcher
  bool walked_ = false;       // the walk has no more steps
  bool handed_ = false;       // head_ is the driver's
  std::vector<Fetched> done_;
};

}  // namespace lexiweave

#include "app/reread.h"

#include <algorithm>
#include <chrono>
#include <list>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "app/marks.h"
#include "app/buffer.h"
#include "app/read_ahead.h"
#include "env/sys.h"

namespace lexiweave {
namespace {

// Bytes read at a time: a place is a few kilobytes, a table seldom more.
constexpr std::size_t kReadPiece = std::size_t{16} << 10;
// Rows kept of the places read last, shared out among the threads: enough
// for the tables whose copies are being checked (a folder copied into
// another), each place on one thread.
constexpr std::size_t kKept = std::size_t{512} << 10;
constexpr unsigned kMostThreads = 6;
// Questions waiting for each thread there is when one more is started.
constexpr std::size_t kBehind = 64;
// Where opens wait on the storage (a share, a scanner), a question is
// mostly that wait, which costs no core: threads as many as the tables
// read ahead may have, one for a few questions.
constexpr unsigned kMostWaitingThreads = ReadAhead::kMaxWorkers;
constexpr std::size_t kBehindWaiting = 4;
// How long a table is opened again while no descriptor is to be had.
constexpr std::chrono::milliseconds kPatience{10000}, kLongestWait{50};
// Descriptors spare when one more thread starts: the margin the tables
// read ahead leave, of which a thread takes a folder and two tables at most.
constexpr std::size_t kSpareForThread = 16;

}  // namespace

Records::Records()
    : folders(MarkSet::kMaxPlace + 1), tables(MarkSet::kMaxPlace + 1), places(MarkSet::kMaxPlace + 1) {}

// One reading of a place: its part of its table, and of the tables behind
// it as far as the mark of the row that began last in it goes on.
class Reading {
 public:
  /// How a reading opens a table (the file open, and whether it was read
  /// before), and gives it back when done with it.
  struct Files {
    std::function<std::unique_ptr<TableFile>(std::uint32_t table, bool& used, Failure& f)> open;
    std::function<void(std::uint32_t table, std::unique_ptr<TableFile> file)> done;
  };

  /// Reads into `piece`, which the reading's owner keeps from one reading
  /// to the next.
  Reading(const Records& records, std::uint32_t place, Buffer& piece, Files& files)
      : records_(records), place_(records.places[place]), files_(files), piece_(piece) {
    const TableRecord& t = records.tables[place_.table()];
    scanner_.StartAt(place == t.firstPlace ? t.between : RowScanner::Between{}, place_.line());
    // Where the place ends: where the next one begins, in the same table.
    if (place + 1 < records.places.size() && records.places[place + 1].table() == place_.table()) {
      left_ = records.places[place + 1].offset() - place_.offset();
    }
    table_ = place_.table();
    fromStart_ = place == t.firstPlace;
  }

  ~Reading() {
    if (file_) files_.done(table_, std::move(file_));
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;

  RowScanner& scanner() { return scanner_; }
  const std::optional<Failure>& failure() const { return failure_; }

  /// Reads a piece on, rows to `row`; false once there is nothing more to
  /// read (or the reading failed).
  bool Step(const CsvReader::OnRow& row) {
    if (done_) return false;
    if (!file_ && !Open()) return Stop();
    if (left_ > 0) {
      piece_.Reserve(TableText::kRoom + kReadPiece);
      char* const at = piece_.data() + TableText::kRoom;
      std::size_t got = 0;
      Failure f;
      if (!file_->Read(at, static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, left_)), got, f)) {
        failure_ = std::move(f);
        return Stop();
      }
      if (got > 0) {
        if (left_ != UINT64_MAX) left_ -= got;
        if (!Clean(at, got, row)) return Stop();
        return true;
      }
    }
    // A place with another behind it in the table ends at a row's beginning.
    if (left_ == 0) return Stop();
    if (fromStart_) {
      if (!text_.Finish([&](std::string_view c) { Feed(c, row); })) {
        Changed();
        return Stop();
      }
    } else {
      Feed(cleaner_.Finish(), row);
    }
    // The row that began last goes on in the next table while its mark does.
    CsvRow inHand;
    if (!scanner_.inRow() || scanner_.rowTable() != 1 || scanner_.MarkOfRowInHand(inHand)) return Stop();
    if (table_ + 1 >= records_.tables.size()) {
      scanner_.Finish(nullptr, 0, row);
      return Stop();
    }
    files_.done(table_, std::move(file_));
    ++table_;
    fromStart_ = true;
    scanner_.NextTable();
    return true;
  }

 private:
  bool Stop() {
    done_ = true;
    return false;
  }

  bool Open() {
    const TableRecord& t = records_.tables[table_];
    Failure f;
    bool used = false;
    file_ = files_.open(table_, used, f);
    if (!file_) {
      failure_ = std::move(f);
      return false;
    }
    // The run's own console file, as the walk read it: as it began.
    if (file_->IsConsole()) file_->EndAtStart();
    if (fromStart_) {
      text_.Start(true, &removals_);
      skipHeader_ = t.headerLine;
      if (skipHeader_) scanner_.Skip(kHeader.size());
    } else {
      cleaner_ = TableCleaner();
    }
    const std::uint64_t at = fromStart_ ? 0 : place_.offset();
    if ((used || at != 0) && !file_->Seek(at, f)) {
      failure_ = std::move(f);
      return false;
    }
    return true;
  }

  bool Clean(char* at, std::size_t got, const CsvReader::OnRow& row) {
    if (fromStart_) {
      if (text_.Clean(at, got, [&](std::string_view c) { Feed(c, row); })) return true;
      Changed();
      return false;
    }
    const std::string_view cleaned = cleaner_.Clean(at, got, &removals_);
    if (cleaner_.nul() != TableCleaner::kNoNul) {
      Changed();
      return false;
    }
    Feed(cleaned, row);
    return true;
  }

  void Feed(std::string_view cleaned, const CsvReader::OnRow& row) {
    if (skipHeader_ && !removals_.empty() && removals_.front().at == 0) {
      // The header line, passed over as the walk passed it.
      removals_.front().n -= kHeader.size();
      if (removals_.front().n == 0) removals_.erase(removals_.begin());
      skipHeader_ = false;
    }
    scanner_.Read(cleaned.data(), cleaned.size(), removals_.data(), removals_.size(), row);
    removals_.clear();
  }

  // What was read before is no text now, or differs: the table changed.
  void Changed() {
    const TableRecord& t = records_.tables[table_];
    failure_ = Failure{"read", FilePath("./" + std::string(records_.folders[t.folder]), t.name), {},
                       "it changed while the check read it; its marks are not compared"};
  }

  const Records& records_;
  const PlaceRecord place_;
  Files& files_;
  RowScanner scanner_;
  std::uint32_t table_ = 0;
  bool fromStart_ = true;
  bool skipHeader_ = false;
  bool done_ = false;
  std::uint64_t left_ = UINT64_MAX;  // bytes of the place still to read
  std::unique_ptr<TableFile> file_;
  TableText text_;
  TableCleaner cleaner_;
  Buffer& piece_;
  Removals removals_;
  std::optional<Failure> failure_;
};

// Answers questions on one thread, keeping the rows of the places it read last.
class Rereads::Reader {
 public:
  Reader(std::shared_ptr<Folder> base, const Records& records, std::size_t kept,
         std::atomic<bool>& opensWait)
      : base_(std::move(base)), records_(records), kept_(kept), opensWait_(opensWait) {}

  void Answer(Question& q) {
    for (const std::uint32_t place : q.places) {
      // In the question's own place, only what stands before it counts.
      const std::uint64_t before = place == q.place ? q.line : 0;
      // A place asked about once in a while is read for the one mark, up to
      // where it stands; one asked about again soon, for all its rows, kept.
      std::uint32_t& seen = seen_[(place * 2654435761u) >> (32 - kSeenBits)];
      if (!byPlace_.contains(place) && seen != place + 1 && q.length <= kMarkHeld) {
        seen = place + 1;
        if (Find(place, before, q)) return;
        continue;
      }
      Entry& e = RowsOf(place, before);
      if (e.failure) {
        // Said once: the next questions of the place skip it.
        if (!e.failureSaid) q.failures.push_back(*e.failure);
        e.failureSaid = true;
        continue;
      }
      // The first row with the mark: the rows by hash, and of one hash in
      // their order.
      const auto by = [&e](std::uint32_t k, std::uint64_t h) { return e.rows[k].hash < h; };
      for (auto k = std::lower_bound(e.byHash.begin(), e.byHash.end(), q.hash, by);
           k != e.byHash.end() && e.rows[*k].hash == q.hash; ++k) {
        const Row& r = e.rows[*k];
        if (before != 0 && r.line >= before) break;
        if (r.length != q.length || std::string_view(e.bytes).substr(r.at, r.size) != q.mark ||
            (q.length > kMarkHeld && !SameWhole(place, r.line, q.place, q.line, q))) {
          continue;
        }
        q.defined = true;
        q.firstTable = records_.places[place].table();
        q.firstLine = r.line;
        return;
      }
    }
  }

 private:
  struct Row {
    std::uint64_t hash, length, line;
    std::uint32_t at, size;  // its first bytes in Entry::bytes
  };
  // The rows that begin in a place, all of them or those before a line.
  struct Entry {
    std::uint32_t place = 0;
    std::uint64_t before = 0;
    std::vector<Row> rows;
    std::vector<std::uint32_t> byHash;  // rows by their hash, then their order
    std::string bytes;
    std::optional<Failure> failure;
    bool failureSaid = false;
    std::size_t Cost() const {
      return sizeof(Entry) + rows.size() * (sizeof(Row) + sizeof(std::uint32_t)) + bytes.size();
    }
  };

  std::shared_ptr<Folder> Dir(std::uint32_t folder, Failure& f) {
    if (folder != dirIndex_ || !dir_) {
      dir_ = base_->OpenDir(records_.folders[folder], f);
      dirIndex_ = dir_ ? folder : UINT32_MAX;
    }
    return dir_;
  }

  // The table read last stays open: the places of one long table are read
  // again one after another.
  std::unique_ptr<TableFile> Open(std::uint32_t table, bool& used, Failure& f) {
    used = table == fileTable_ && file_;
    if (used) return std::move(file_);
    file_.reset();
    const TableRecord& t = records_.tables[table];
    // At a low limit on descriptors (ulimit -n) one may be wanting for a
    // moment: the walk and the tables read ahead give theirs back as they
    // go on, and hold few where few are spare, so the open is tried again
    // a while before it counts as failed.
    std::chrono::milliseconds wait{1}, waited{0};
    for (;; waited += wait, wait = std::min(wait * 2, kLongestWait)) {
      f = Failure{};
      // Timed until one open is seen to wait: that is all there is to learn.
      const bool timed = !opensWait_.load(std::memory_order_relaxed);
      sys::OpenTimer timer;
      if (timed) timer.Start();
      const std::shared_ptr<Folder> dir = Dir(t.folder, f);
      std::unique_ptr<TableFile> file = dir ? dir->ReadFile(t.name, t.kind, f) : nullptr;
      if (timed && file && timer.Waited()) opensWait_.store(true, std::memory_order_relaxed);
      if (file || !NoDescriptor(f.code) || waited >= kPatience) return file;
      dir_.reset();
      std::this_thread::sleep_for(wait);
    }
  }
  void Done(std::uint32_t table, std::unique_ptr<TableFile> file) {
    fileTable_ = table;
    file_ = std::move(file);
  }

  Reading Read(std::uint32_t place, Buffer& piece) { return Reading(records_, place, piece, files_); }

  Entry& RowsOf(std::uint32_t place, std::uint64_t before) {
    const auto it = byPlace_.find(place);
    if (it != byPlace_.end()) {
      Entry& e = *it->second;
      if (e.failure || e.before == 0 || (before != 0 && before <= e.before)) {
        order_.splice(order_.begin(), order_, it->second);
        return e;
      }
      Drop(it->second);
    }
    Entry e;
    e.place = place;
    Reading reading = Read(place, piece_);
    bool enough = false;
    // Read up to the first row at or behind `before`, when it is given;
    // then what is kept is whole only before it.
    const CsvReader::OnRow row = [&](const CsvRow& r) {
      if (r.table != 1 || enough) return;
      Add(e, r);
      enough = before != 0 && r.line >= before;
    };
    while (!enough && reading.Step(row)) {
    }
    if (enough) {
      e.before = before;
    } else if (CsvRow r; reading.scanner().MarkOfRowInHand(r) && r.table == 1) {
      Add(e, r);
    }
    e.failure = reading.failure();
    e.byHash.resize(e.rows.size());
    for (std::uint32_t k = 0; k < e.byHash.size(); ++k) e.byHash[k] = k;
    std::sort(e.byHash.begin(), e.byHash.end(), [&e](std::uint32_t a, std::uint32_t b) {
      return e.rows[a].hash != e.rows[b].hash ? e.rows[a].hash < e.rows[b].hash : a < b;
    });
    return Keep(std::move(e));
  }

  Entry& Keep(Entry e) {
    const std::uint32_t place = e.place;
    order_.push_front(std::move(e));
    byPlace_[place] = order_.begin();
    bytes_ += order_.front().Cost();
    while (bytes_ > kept_ && order_.size() > 1) Drop(std::prev(order_.end()));
    return order_.front();
  }

  // Reads `place` up to the first row with q's mark (which it holds whole),
  // before line `before` when that is given.
  bool Find(std::uint32_t place, std::uint64_t before, Question& q) {
    Reading reading = Read(place, piece_);
    reading.scanner().HashMarks(false);
    std::uint64_t found = 0;
    const auto same = [&](const CsvRow& r) {
      return r.table == 1 && r.markLength == q.length && r.mark == q.mark && (before == 0 || r.line < before);
    };
    const CsvReader::OnRow row = [&](const CsvRow& r) {
      if (found == 0 && same(r)) found = r.line;
    };
    while (found == 0 && reading.Step(row)) {
    }
    if (CsvRow r; found == 0 && !reading.failure() && reading.scanner().MarkOfRowInHand(r) && same(r)) {
      found = r.line;
    }
    if (found != 0) {
      q.defined = true;
      q.firstTable = records_.places[place].table();
      q.firstLine = found;
      return true;
    }
    if (reading.failure()) {
      // Kept, so that it is said once.
      Entry e;
      e.place = place;
      e.failure = reading.failure();
      e.failureSaid = true;
      q.failures.push_back(*e.failure);
      Keep(std::move(e));
    }
    return false;
  }

  static void Add(Entry& e, const CsvRow& r) {
    e.rows.push_back({r.markHash, r.markLength, r.line, static_cast<std::uint32_t>(e.bytes.size()),
                      static_cast<std::uint32_t>(r.mark.size())});
    e.bytes.append(r.mark);
  }

  void Drop(std::list<Entry>::iterator it) {
    bytes_ -= it->Cost();
    byPlace_.erase(it->place);
    order_.erase(it);
  }

  // Two marks longer than kMarkHeld, alike in their first bytes, length
  // and hash: compared a run at a time, each read again where it stands.
  bool SameWhole(std::uint32_t placeA, std::uint64_t lineA, std::uint32_t placeB, std::uint64_t lineB,
                 Question& q) {
    struct Stream {
      Reading reading;
      std::string run;
      std::size_t at = 0;
      bool end = false;
    };
    Buffer second;
    Stream a{Read(placeA, piece_), {}, 0, false}, b{Read(placeB, second), {}, 0, false};
    for (const std::pair<Stream*, std::uint64_t>& at : {std::pair{&a, lineA}, std::pair{&b, lineB}}) {
      Stream* const s = at.first;
      s->reading.scanner().StreamMark(at.second, [s](std::string_view bytes, bool end) {
        s->run.append(bytes);
        s->end = s->end || end;
      });
    }
    const CsvReader::OnRow none = [](const CsvRow&) {};
    // The next bytes of `s`: false when there are none left.
    const auto more = [&none](Stream& s) {
      if (s.at == s.run.size()) {
        s.run.clear();
        s.at = 0;
      }
      while (s.run.empty() && !s.end && s.reading.Step(none)) {
      }
      return s.at < s.run.size();
    };
    while (true) {
      const bool moreA = more(a), moreB = more(b);
      if (!moreA || !moreB) {
        for (const Stream* s : {&a, &b}) {
          if (s->reading.failure()) q.failures.push_back(*s->reading.failure());
        }
        return !moreA && !moreB && !a.reading.failure() && !b.reading.failure();
      }
      const std::size_t n = std::min(a.run.size() - a.at, b.run.size() - b.at);
      if (a.run.compare(a.at, n, b.run, b.at, n) != 0) return false;
      a.at += n;
      b.at += n;
    }
  }

  std::shared_ptr<Folder> base_;
  const Records& records_;
  std::uint32_t dirIndex_ = UINT32_MAX;
  std::shared_ptr<Folder> dir_;
  Buffer piece_;            // what each reading reads into
  std::uint32_t fileTable_ = UINT32_MAX;
  std::unique_ptr<TableFile> file_;  // of that table
  Reading::Files files_{[this](std::uint32_t t, bool& used, Failure& f) { return Open(t, used, f); },
                        [this](std::uint32_t t, std::unique_ptr<TableFile> file) { Done(t, std::move(file)); }};
  // The places asked about lately, one to a slot (place + 1).
  static constexpr unsigned kSeenBits = 10;
  std::vector<std::uint32_t> seen_ = std::vector<std::uint32_t>(std::size_t{1} << kSeenBits);
  std::size_t kept_;        // bytes of rows it may keep
  std::atomic<bool>& opensWait_;  // set once an open waited on the storage
  std::list<Entry> order_;  // the last used first
  std::unordered_map<std::uint32_t, std::list<Entry>::iterator> byPlace_;
  std::size_t bytes_ = 0;
};

Rereads::Rereads(std::shared_ptr<Folder> base, const Records& records)
    : base_(std::move(base)), records_(records) {}

Rereads::~Rereads() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  for (const std::unique_ptr<Worker>& w : workers_) w->asked.notify_one();
  for (const std::unique_ptr<Worker>& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
  }
}

void Rereads::Ask(std::vector<Question*>& questions) {
  if (questions.empty()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // One thread to begin with, and one more, up to as many as spare cores
  // (a few at most), while many questions wait for the threads there are:
  // a question is mostly a table opened and read, which the cores do, and
  // a thread woken for a few costs more than their answers. Two at least:
  // where the cores are two, one thread would answer more slowly than the
  // reading asks, while the other threads wait for it.
  const unsigned cores = sys::Cores();
  const bool waits = opensWait_.load(std::memory_order_relaxed);
  const unsigned most = waits ? kMostWaitingThreads : std::clamp(cores > 1 ? cores - 1 : 1u, 2u, kMostThreads);
  // The rows kept, shared out among as many threads as may start; those
  // started once opens wait take their shares of as much again.
  const std::size_t behind = waits ? kBehindWaiting : kBehind;
  const std::size_t asked = unanswered_ + (waits ? questions.size() : 0);
  while (!noThreads_ && workers_.size() < most &&
         (workers_.empty() ||
          (asked >= behind * workers_.size() && sys::SpareDescriptors() >= kSpareForThread))) {
    auto w = std::make_unique<Worker>();
    w->reader = std::make_unique<Reader>(base_, records_, kKept / most, opensWait_);
    Worker* const worker = w.get();
    try {
      w->thread = std::thread([this, worker] { Work(*worker); });
      workers_.push_back(std::move(w));
    } catch (const std::system_error&) {
      noThreads_ = workers_.empty();
      break;
    }
    // Where opens are quick, one more at a time: a thread woken for a few
    // questions costs more than their answers.
    if (!waits) break;
  }
  if (noThreads_) {
    lock.unlock();
    if (!here_) here_ = std::make_unique<Reader>(base_, records_, kKept, opensWait_);
    for (Question* q : questions) {
      try {
        here_->Answer(*q);
      } catch (...) {
        q->error = std::current_exception();
      }
      q->answered.store(true, std::memory_order_release);
    }
    questions.clear();
    return;
  }
  // Each place on the thread that keeps its rows, and the places of a
  // table, a run of them at a time, on one thread, which keeps the table
  // open from one to the next; each thread woken once.
  unanswered_ += questions.size();
  std::vector<bool> woken(workers_.size());
  for (Question* q : questions) {
    const std::uint32_t place = q->places.front();
    const std::size_t k = (records_.places[place].table() + (place >> 6)) % workers_.size();
    workers_[k]->queue.push_back(q);
    woken[k] = true;
  }
  for (std::size_t k = 0; k < workers_.size(); ++k) {
    if (woken[k]) workers_[k]->asked.notify_one();
  }
  questions.clear();
}

void Rereads::Wait(const Question& q) {
  if (q.answered.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(mutex_);
  // Told as soon as it is answered, not once its thread is done with all
  // it was asked: the lines behind it wait for it alone.
  awaited_.store(&q);
  answered_.wait(lock, [&q] { return q.answered.load(); });
  awaited_.store(nullptr);
}

void Rereads::Work(Worker& w) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (true) {
    w.asked.wait(lock, [this, &w] { return stopping_ || !w.queue.empty(); });
    if (stopping_) return;
    // All it was asked, answered before the lock is taken again.
    std::deque<Question*> mine;
    mine.swap(w.queue);
    lock.unlock();
    for (Question* q : mine) {
      try {
        w.reader->Answer(*q);
      } catch (...) {
        q->error = std::current_exception();
      }
      // Both in one order for all threads: either this thread sees the
      // question awaited, or the one awaiting it sees it answered.
      q->answered.store(true);
      if (awaited_.load() == q) {
        std::lock_guard<std::mutex> told(mutex_);
        answered_.notify_all();
      }
    }
    lock.lock();
    unanswered_ -= mine.size();
  }
}

}  // namespace lexiweave

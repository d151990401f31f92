#include "app/check.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <new>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/csv.h"
#include "app/walk.h"
#include "env/memory.h"
#include "env/utf.h"

namespace lexiweave {
namespace {

// A mark's record in a block: where it was defined, its length in 7-bit
// groups, its bytes.
constexpr std::size_t kPlaceBytes = sizeof(std::uint32_t) + sizeof(std::uint64_t);
constexpr unsigned kBlockBits = 21;  // a huge page
constexpr std::size_t kBlock = std::size_t{1} << kBlockBits;
// A slot: the record's reference plus one (0: empty) in its low bits, the
// low bits of the mark's hash above them. 36 bits reach 64 GiB of records,
// a billion marks and more. The hash bits hold the slot's home place, so
// a growth moves slots without fetching a record, in a table of up to
// 2^28 slots (188 million marks; fetching each record in a growth costs a
// check of 16 million marks a tenth of its time); and the bits above the
// home place are tested before a record is fetched.
constexpr unsigned kRefBits = 36;
constexpr unsigned kTagBits = 64 - kRefBits;
constexpr std::uint64_t kRefMask = (std::uint64_t{1} << kRefBits) - 1;
constexpr std::size_t kMaxBlocks = std::size_t{1} << (kRefBits - kBlockBits);
// Enough for the tables of a small game without a single growth.
constexpr std::size_t kFirstSlots = std::size_t{1} << 16;

std::size_t LengthBytes(std::size_t n) {
  std::size_t k = 1;
  for (; n >= 0x80; n >>= 7) ++k;
  return k;
}

// The mark of the record at `r`.
std::string_view MarkOf(const char* r) {
  std::size_t n = 0;
  const char* p = r + kPlaceBytes;
  for (unsigned shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= std::size_t{b & 0x7Fu} << shift;
    if (b < 0x80) break;
  }
  return {p, n};
}

MarkPlace PlaceOf(const char* record) {
  MarkPlace p;
  std::memcpy(&p.table, record, sizeof p.table);
  std::memcpy(&p.line, record + sizeof p.table, sizeof p.line);
  return p;
}

}  // namespace

MarkSet::MarkSet() : MarkSet(kTagBits) {}

MarkSet::MarkSet(unsigned homeBits) : homeBits_(std::min(homeBits, kTagBits)) {}

MarkSet::~MarkSet() {
  FreeLarge(slots_, slotCount_ * sizeof(std::uint64_t));
  for (const Block& b : blocks_) FreeLarge(b.bytes, b.size);
}

std::uint64_t MarkSet::Hash(std::string_view mark) { return std::hash<std::string_view>{}(mark); }

std::size_t MarkSet::bytes() const {
  std::size_t n = slotCount_ * sizeof(std::uint64_t);
  for (const Block& b : blocks_) n += b.size;
  return n;
}

const char* MarkSet::Record(std::uint64_t ref) const {
  const std::uint64_t at = ref - 1;
  return blocks_[at >> kBlockBits].bytes + (at & (kBlock - 1));
}

std::uint64_t MarkSet::Store(std::string_view mark, MarkPlace place) {
  const std::size_t need = kPlaceBytes + LengthBytes(mark.size()) + mark.size();
  // A mark longer than a block gets one of its own; the others fill the
  // last block. Either way a reference is a block and an offset in it.
  const bool own = need > kBlock;
  if (own || blocks_.empty() || blocks_.back().used + need > blocks_.back().size) {
    if (blocks_.size() == kMaxBlocks) throw std::bad_alloc();
    blocks_.reserve(blocks_.size() + 1);
    const std::size_t size = own ? need : kBlock;
    char* bytes = static_cast<char*>(AllocateLarge(size));
    if (bytes == nullptr) throw std::bad_alloc();
    blocks_.push_back({bytes, size, 0});
  }
  Block& b = blocks_.back();
  char* r = b.bytes + b.used;
  const std::uint64_t ref = (std::uint64_t{blocks_.size() - 1} << kBlockBits) + b.used + 1;
  b.used += need;
  std::memcpy(r, &place.table, sizeof place.table);
  std::memcpy(r + sizeof place.table, &place.line, sizeof place.line);
  char* p = r + kPlaceBytes;
  std::size_t n = mark.size();
  for (; n >= 0x80; n >>= 7) *p++ = static_cast<char>(0x80 | (n & 0x7F));
  *p++ = static_cast<char>(n);
  std::memcpy(p, mark.data(), mark.size());
  return ref;
}

void MarkSet::Insert(std::uint64_t hash, std::uint64_t ref) {
  const std::size_t mask = slotCount_ - 1;
  std::size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = ref | (hash << kRefBits);
}

void MarkSet::Grow() {
  const std::size_t count = slotCount_ == 0 ? kFirstSlots : 2 * slotCount_;
  auto* fresh = static_cast<std::uint64_t*>(AllocateLarge(count * sizeof(std::uint64_t)));  // zeroed: all empty
  if (fresh == nullptr) throw std::bad_alloc();
  std::uint64_t* const old = slots_;
  const std::size_t oldCount = slotCount_;
  slots_ = fresh;
  slotCount_ = count;
  if (count <= std::size_t{1} << homeBits_) {
    // The slot holds all of the home place's bits.
    for (std::size_t k = 0; k < oldCount; ++k) {
      if (old[k] != 0) Insert(old[k] >> kRefBits, old[k] & kRefMask);
    }
  } else {
    // Beyond, each mark's hash is worked out again from its record. The
    // slots are still taken in order, so that the fresh table fills front
    // to back as it does below; the records they point to lie scattered,
    // and are fetched a few slots ahead.
    constexpr std::size_t kAhead = 16;
    for (std::size_t k = 0; k < oldCount; ++k) {
      if (k + kAhead < oldCount && old[k + kAhead] != 0) {
        __builtin_prefetch(Record(old[k + kAhead] & kRefMask));
      }
      if (old[k] == 0) continue;
      const std::uint64_t ref = old[k] & kRefMask;
      Insert(Hash(MarkOf(Record(ref))), ref);
    }
  }
  FreeLarge(old, oldCount * sizeof(std::uint64_t));
}

void MarkSet::Prefetch(std::uint64_t hash) const {
  if (slotCount_ != 0) __builtin_prefetch(&slots_[hash & (slotCount_ - 1)]);
}

std::optional<MarkPlace> MarkSet::Add(std::string_view mark, std::uint64_t hash, MarkPlace place) {
  if (slotCount_ == 0) Grow();
  const std::uint64_t tag = hash << kRefBits;
  const std::size_t mask = slotCount_ - 1;
  std::size_t i = hash & mask;
  for (; slots_[i] != 0; i = (i + 1) & mask) {
    if ((slots_[i] & ~kRefMask) != tag) continue;
    const char* r = Record(slots_[i] & kRefMask);
    if (MarkOf(r) == mark) return PlaceOf(r);
  }
  slots_[i] = Store(mark, place) | tag;
  // Open addressing stays quick while at most 70% of the slots are taken.
  if (++size_ * 10 > slotCount_ * 7) Grow();
  return std::nullopt;
}

namespace {

constexpr std::size_t kMaxShown = 120;

// What a row or a mark looks like in a line of its own, in backquotes,
// since rows are full of double quotes: control characters spelt out, and
// a long text cut short between characters. `more`: the text goes on
// behind `text`.
std::string Shown(std::string_view text, bool more) {
  std::size_t n = text.size();
  if (n > kMaxShown) {
    n = kMaxShown;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::string out = "`";
  AppendEscaped(out, text.substr(0, n));
  out += more || n < text.size() ? "`…" : "`";
  return out;
}

std::string Cells(std::size_t n) { return std::to_string(n) + (n == 1 ? " cell" : " cells"); }

// What the reading of the tables hands on, in walk order: lines to print,
// the tables as they begin, and every row's mark.
struct Batch {
  enum Kind : std::uint8_t { kLine, kTable, kMark };
  struct Item {
    Kind kind;
    std::size_t at, size;      // its bytes in `bytes`
    std::uint64_t line, hash;  // hash: a mark's, made by the printer
  };
  std::string bytes;
  std::vector<Item> items;

  void Add(Kind kind, std::string_view text, std::uint64_t line = 0) {
    items.push_back({kind, bytes.size(), text.size(), line, 0});
    bytes.append(text);
  }
  std::string_view Text(const Item& i) const { return {bytes.data() + i.at, i.size}; }
  bool Full() const { return items.size() >= 4096 || bytes.size() >= (std::size_t{256} << 10); }
};

// Keeps the set of marks and prints, on a thread of its own: a million
// marks cost a trip to memory each, which the reading need not wait for.
// Takes the batches in order, so the lines stay in walk order.
class Printer {
 public:
  Printer() {
    try {
      thread_ = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
      // No thread to be had: each batch is taken as it is sent.
    }
  }
  ~Printer() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  Printer(const Printer&) = delete;
  Printer& operator=(const Printer&) = delete;

  void Send(Batch& b) {
    if (!thread_.joinable()) {
      Take(b);
      b.bytes.clear();
      b.items.clear();
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // Two batches waiting are enough to keep it busy; more would only be memory.
    room_.wait(lock, [this] { return queue_.size() < 2; });
    queue_.push_back(std::move(b));
    b = Batch();
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    ready_.notify_one();
  }

  /// Waits for every batch sent; the duplicate marks it found. Throws
  /// what taking a batch threw.
  std::size_t Finish() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
      }
      ready_.notify_one();
      thread_.join();
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return duplicates_;
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      ready_.wait(lock, [this] { return done_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Batch b = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_one();
      lock.unlock();
      // Out of memory for the marks is the run's to report, on its own
      // thread; what comes after is not taken, only let through.
      if (!error_) {
        try {
          Take(b);
        } catch (...) {
          error_ = std::current_exception();
        }
      }
      b.bytes.clear();
      b.items.clear();
      lock.lock();
      spare_.push_back(std::move(b));
    }
  }

  void Take(Batch& b) {
    // The slot of a mark a few ahead is fetched while this one goes in;
    // its hash is made here too, off the reading thread.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < std::min(kAhead, b.items.size()); ++k) Hash(b, b.items[k]);
    for (std::size_t k = 0; k < b.items.size(); ++k) {
      if (k + kAhead < b.items.size()) Hash(b, b.items[k + kAhead]);
      const Batch::Item& i = b.items[k];
      switch (i.kind) {
        case Batch::kLine:
          out_.append(b.Text(i));
          break;
        case Batch::kTable:
          paths_.emplace_back(b.Text(i));
          break;
        case Batch::kMark: {
          const auto table = static_cast<std::uint32_t>(paths_.size() - 1);
          if (const std::optional<MarkPlace> first = marks_.Add(b.Text(i), i.hash, {table, i.line})) {
            ++duplicates_;
            out_.append(paths_.back()).append(":").append(std::to_string(i.line));
            out_.append(": mark ").append(Shown(b.Text(i), false)).append(" is defined again; first at ");
            out_.append(paths_[first->table]).append(":").append(std::to_string(first->line));
            out_.append("\n");
          }
          break;
        }
      }
    }
    // A batch's lines in one write: tens of thousands of problems are
    // common in a tree, and a system call each cost more than the reading.
    if (!out_.empty()) WriteLine(out_);
    out_.clear();
  }

  void Hash(const Batch& b, Batch::Item& i) {
    if (i.kind != Batch::kMark) return;
    i.hash = MarkSet::Hash(b.Text(i));
    marks_.Prefetch(i.hash);
  }

  MarkSet marks_;
  std::vector<std::string> paths_;  // every table checked, as its lines show it
  std::size_t duplicates_ = 0;
  std::string out_;  // the lines of the batch in hand
  std::mutex mutex_;
  std::condition_variable ready_;  // a batch waits, or the reading is done
  std::condition_variable room_;   // a batch was taken
  std::deque<Batch> queue_;
  std::vector<Batch> spare_;
  bool done_ = false;
  std::exception_ptr error_;  // written by the thread, read after it ended
  std::thread thread_;
};

class Checker {
 public:
  explicit Checker(Disk& disk) : disk_(disk) {}

  int Run(unsigned workers) {
    Failure f;
    const std::shared_ptr<Folder> base = disk_.OpenBase(f);
    Listing folders = base ? base->ReadDir(2) : Listing{{}, std::move(f)};
    if (folders.failure) {
      Failed(*folders.failure);
    } else {
      Walk walk(base, std::move(folders.names));
      // The run's own console file is read as it was when the run began:
      // the lines printed meanwhile would be read again, and print more.
      ReadAhead tables([&walk](Table& t) { return walk.Next(t); }, ReadAhead::For(disk_, workers),
                       ReadAhead::Console::kAsAtStart);
      Table t;
      while (tables.Next(t)) {
        // The merge's own failures, in its own words.
        if (t.fileName.empty() || t.failure) {
          Failed(*t.failure);
          continue;
        }
        if (!IsReadOn(t)) continue;  // left out by the merge: nothing of it to check
        CheckTable(t);
      }
    }
    printer_.Send(batch_);
    problems_ += printer_.Finish();
    std::string summary = std::to_string(tables_) + " 个表, " + std::to_string(rows_) + " 行, 问题 " +
                          std::to_string(problems_) + " 处, en 或 tc 为空 " +
                          std::to_string(emptyText_) + " 行";
    log("检查结果:", summary);
    return problems_ != 0 ? 1 : 0;
  }

 private:
  void Send() {
    if (batch_.Full()) printer_.Send(batch_);
  }

  void Problem(std::uint64_t line, std::string_view what) {
    ++problems_;
    line_.assign(path_).append(":").append(std::to_string(line)).append(": ");
    line_.append(what).append("\n");
    batch_.Add(Batch::kLine, line_);
    Send();
  }

  // The line the merge prints for the same failure.
  void Failed(const Failure& f) {
    ++problems_;
    line_.assign("读文件异常: ");
    AppendEscaped(line_, Describe(f));
    line_.append("\n");
    batch_.Add(Batch::kLine, line_);
    Send();
  }

  // Whether the merge takes the table: no NUL byte, valid UTF-16, read to
  // its end. Only then does anything of it reach the merged file, and the
  // reason to leave it out may stand at its very end: so it is read through
  // once for this, keeping nothing, and then checked. What was read ahead
  // is decoded twice in memory; a longer table, read on into the same
  // buffer, is read twice from its start.
  bool Taken(Table& t) {
    const auto discard = [](std::string_view) {};
    const auto ignore = [](const char*, std::size_t) {};
    if (!ReadTable(t, text_, discard, ignore, false)) return false;
    if (!t.file) return true;
    Failure f;
    if (t.file->Seek(0, f)) {
      t.text.Resize(0);
      return true;
    }
    t.failure = std::move(f);
    return false;
  }

  void CheckTable(Table& t) {
    if (!Taken(t)) {
      Failed(*t.failure);
      return;
    }
    ++tables_;
    path_.clear();
    AppendEscaped(path_, NowDir + t.folder + "/" + t.fileName);
    batch_.Add(Batch::kTable, path_);
    csv_.Start();
    utf8_.Start();
    utf8Said_ = false;
    head_.clear();
    headerSaid_ = false;
    removals_.clear();
    recent_.clear();
    decoded_.clear();
    decodedAt_ = 0;
    from_.clear();
    fromAt_ = 0;
    const auto tap = [this](const char* text, std::size_t n) { Decoded(text, n); };
    const auto cleaned = [this](std::string_view text) { Cleaned(text); };
    if (!ReadTable(t, text_, cleaned, tap, true, &removals_)) {
      // Read through once without a fault, it failed the second time (the
      // disk, or the table changed meanwhile): what was said of it stays,
      // and the merge's own line follows.
      Failed(*t.failure);
      return;
    }
    Header();
    if (Utf8() && !utf8Said_) {
      utf8_.Finish();
      if (utf8_.fault() != Utf8Check::kValid) NotUtf8(utf8_.fault());
    }
    csv_.Finish(nullptr, 0, onRow_);
    if (csv_.openQuote() != 0) {
      Problem(csv_.openQuote(), "a quote opens here and never closes: the rest of the table is one cell");
    }
  }

  // Whether the merged text is checked for UTF-8: text converted from
  // UTF-16 is UTF-8 by its making.
  bool Utf8() const { return text_.form() == TextDecoder::Form::kBytes; }

  // A run of the table's text as it is decoded, before it is cleaned: what
  // a row the merge changes is shown as.
  void Decoded(const char* text, std::size_t n) {
    if (head_.size() <= kHeader.size()) head_.append(text, std::min(n, kHeader.size() + 1 - head_.size()));
    KeepFrom();
    decodedAt_ += decoded_.size();
    decoded_.assign(text, n);
  }

  // Keeps the beginning of the row in hand from the decoded text that goes
  // now, as far as it is shown: the row may end far behind it.
  void KeepFrom() {
    const std::uint64_t start = csv_.rowStart();
    if (start != fromAt_) {
      from_.clear();
      fromAt_ = start;
    }
    AppendFrom(from_, fromAt_, UINT64_MAX);
  }

  // Appends to `from`, the text from `at` on, what the decoded text in hand
  // holds of it up to `end`, as far as it is shown.
  void AppendFrom(std::string& from, std::uint64_t at, std::uint64_t end) const {
    const std::uint64_t next = at + from.size();
    const std::uint64_t held = decodedAt_ + decoded_.size();
    if (from.size() >= CsvReader::kShown || next < decodedAt_ || next >= std::min(end, held)) return;
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>(std::min(end, held) - next, CsvReader::kShown - from.size()));
    from.append(decoded_, static_cast<std::size_t>(next - decodedAt_), k);
  }

  // The table's text begins with the header line, which the merge removes
  // down to its line break.
  void Header() {
    if (headerSaid_) return;
    headerSaid_ = true;
    const bool header = head_.compare(0, kHeader.size(), kHeader) == 0 &&
                        (head_.size() == kHeader.size() || head_.back() == '\n' || head_.back() == '\r');
    if (!header) {
      Problem(1, "does not begin with the header line mark,name,en,tc: its first row joins what "
                 "comes before it in the merged file");
    }
  }

  // A run of the cleaned text, what the merged file holds, with where the
  // cleaning removed bytes in it.
  void Cleaned(std::string_view text) {
    // The first run comes after the table's beginning was decoded.
    Header();
    const Removal* r = removals_.data();
    const std::size_t count = removals_.size();
    const std::uint64_t at = csv_.read();
    if (Utf8() && !utf8Said_) {
      utf8_.Check(text.data(), text.size());
      const std::uint64_t fault = utf8_.fault();
      if (fault != Utf8Check::kValid) {
        // The row in hand when the reading gets there, and the line.
        const std::size_t k = fault > at ? static_cast<std::size_t>(fault - at) : 0;
        const std::size_t before = static_cast<std::size_t>(
            std::find_if(r, r + count, [fault](const Removal& x) { return x.at > fault; }) - r);
        csv_.Read(text.data(), k, r, before, onRow_);
        NotUtf8(fault);
        csv_.Read(text.data() + k, text.size() - k, r + before, count - before, onRow_);
        DoneWithRemovals();
        return;
      }
    }
    csv_.Read(text.data(), text.size(), r, count, onRow_);
    DoneWithRemovals();
  }

  // Done with a run's removals; those of its last bytes stay a while, for a
  // sequence that began there and turns out not to be UTF-8.
  void DoneWithRemovals() {
    const std::uint64_t end = csv_.read();
    const auto old = [end](const Removal& x) { return x.at + 4 <= end; };
    recent_.erase(std::remove_if(recent_.begin(), recent_.end(), old), recent_.end());
    for (const Removal& x : removals_) {
      if (!old(x)) recent_.push_back(x);
    }
    removals_.clear();
  }

  // The first place that is not UTF-8, at cleaned byte `fault`: a sequence
  // never holds a line break, so the reading stands on its line.
  void NotUtf8(std::uint64_t fault) {
    utf8Said_ = true;
    std::uint64_t removed = csv_.removed();
    if (fault < csv_.read()) {
      // Begun in a run before: what was removed behind it goes back.
      for (const Removal& x : recent_) {
        if (x.at > fault) removed -= x.n;
      }
    }
    Problem(csv_.line(), "not UTF-8 at byte offset " + std::to_string(text_.TableOffset(fault + removed)) +
                             ": saved in a local code page? Save it as CSV UTF-8");
  }

  void Row(const CsvRow& r) {
    ++rows_;
    if (r.emptyEn || r.emptyTc) ++emptyText_;
    if (r.changed) {
      // As the table has it, and as the merged file will.
      std::string from = r.start == fromAt_ ? from_ : std::string();
      AppendFrom(from, r.start, r.end);
      std::string what = "the merge changes this row from " +
                         Shown(from, r.end - r.start > from.size()) + " to " + Shown(r.shown, r.more);
      if (r.cells != 4) what += " (" + Cells(r.cells) + ", not 4)";
      Problem(r.line, what);
    } else if (r.cells != 4) {
      Problem(r.line, Cells(r.cells) + ", not 4");
    }
    if (r.mark.empty()) {
      Problem(r.line, "empty mark");
      return;
    }
    batch_.Add(Batch::kMark, r.mark, r.line);
    Send();
  }

  Disk& disk_;
  Printer printer_;
  Batch batch_;
  TableText text_;
  CsvReader csv_;
  Removals removals_;  // of the run in hand
  Removals recent_;    // of the last bytes before it
  Utf8Check utf8_;
  bool utf8Said_ = false;
  std::string head_;  // the table's first decoded bytes
  bool headerSaid_ = false;
  // The decoded text of the run in hand, and where it stands in the table's.
  std::string decoded_;
  std::uint64_t decodedAt_ = 0;
  // The beginning of the row in hand from runs before, from `fromAt_` on.
  std::string from_;
  std::uint64_t fromAt_ = 0;
  const CsvReader::OnRow onRow_ = [this](const CsvRow& r) { Row(r); };
  std::string path_;  // the table being read, as its lines show it
  std::string line_;
  std::size_t tables_ = 0, rows_ = 0, problems_ = 0, emptyText_ = 0;
};

}  // namespace

int Check(Disk& disk, unsigned workers) { return Checker(disk).Run(workers); }

int Check(Disk& disk) { return Check(disk, ReadAhead::DefaultWorkers()); }

}  // namespace lexiweave

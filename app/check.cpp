#include "app/check.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/csv.h"
#include "app/reread.h"
#include "app/walk.h"
#include "env/utf.h"

namespace lexiweave {
namespace {

constexpr std::size_t kMaxShown = 120;
// A place every so many bytes of a table, at a row's beginning: a mark met
// again reads that much again, not its whole table; and a place costs a
// record of 16 bytes.
constexpr std::uint64_t kPlaceBytes = 2048;
// Places within tables, while they leave room for the tables' own.
constexpr std::uint32_t kMostInnerPlaces = MarkSet::kMaxPlace / 2;

// What a row or a mark looks like in a line of its own, in backquotes,
// since rows are full of double quotes: control characters spelt out, and
// a long text cut short between characters. `more`: the text goes on
// behind `text`.
void AppendShown(std::string& out, std::string_view text, bool more) {
  std::size_t n = text.size();
  if (n > kMaxShown) {
    n = kMaxShown;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  out += '`';
  AppendEscaped(out, text.substr(0, n));
  out += more || n < text.size() ? "`…" : "`";
}

std::string Shown(std::string_view text, bool more) {
  std::string out;
  AppendShown(out, text, more);
  return out;
}

std::string Cells(std::size_t n) { return std::to_string(n) + (n == 1 ? " cell" : " cells"); }

// What the reading of the tables hands on, in walk order: lines to print,
// the folders, tables and places as they begin, and every row's mark.
struct Batch {
  enum Kind : std::uint8_t { kLine, kFolder, kTable, kPlace, kMark };
  struct Item {
    Kind kind;
    bool headerLine;  // kTable: its header line is passed over
    EntryKind entry;  // kTable: what its folder's listing said of it
    RowScanner::Between between;  // kTable: the reading where it begins
    std::uint32_t place;          // kMark
    std::uint32_t at, size;       // its bytes in `bytes`
    std::uint64_t line, hash;
    std::uint64_t length;  // kMark: of the mark; kPlace: where it begins in the table
  };
  std::string bytes;
  std::vector<Item> items;

  Item& Add(Kind kind, std::string_view text) {
    items.push_back({kind, false, EntryKind::kUnknown, {}, 0, static_cast<std::uint32_t>(bytes.size()),
                     static_cast<std::uint32_t>(text.size()), 0, 0, 0});
    bytes.append(text);
    return items.back();
  }
  std::string_view Text(const Item& i) const { return {bytes.data() + i.at, i.size}; }
  bool Full() const { return items.size() >= 2048 || bytes.size() >= (std::size_t{128} << 10); }
};

// Keeps the set of marks and prints, on a thread of its own: a million
// marks cost a trip to memory each, which the reading need not wait for.
// Takes the batches in order, so the lines stay in walk order; a mark whose
// tag it has seen waits for its answer (Rereads), the lines behind it with it.
class Printer {
 public:
  Printer(std::shared_ptr<Folder> base, unsigned tagBits)
      : marks_(tagBits), rereads_(std::move(base), records_), pendingTags_(kPendingTags) {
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
    // Three batches waiting keep it busy through the reading's bursts; more
    // would only be memory.
    room_.wait(lock, [this] { return queue_.size() < 3; });
    queue_.push_back(std::move(b));
    b = Batch();
    if (!spare_.empty()) {
      b = std::move(spare_.back());
      spare_.pop_back();
    }
    ready_.notify_one();
  }

  /// Waits for every batch sent and every answer; the problems it found
  /// (marks defined again, places that could not be read again). Throws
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
    Settle(Wait::kAll);
    return problems_;
  }

 private:
  // Tags of the questions not answered yet, counted in a small table by
  // their low bits: most marks need no more than one look there.
  static constexpr std::size_t kPendingTags = std::size_t{1} << 16;
  // Questions awaited at most, and bytes of lines waiting behind them.
  static constexpr std::size_t kMostPending = 4096;
  static_assert(kMostPending < UINT16_MAX);
  static constexpr std::size_t kMostWaiting = std::size_t{256} << 10;
  // Lines are written when so many are ready, or a batch is done.
  static constexpr std::size_t kWriteAt = std::size_t{64} << 10;

  struct Waiting {
    std::size_t linesEnd;  // where the lines printed before its answer end in waitingLines_
    std::unique_ptr<Question> question;
  };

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
    // The slot of a mark a few ahead is fetched while this one goes in.
    constexpr std::size_t kAhead = 8;
    for (std::size_t k = 0; k < std::min(kAhead, b.items.size()); ++k) Prefetch(b.items[k]);
    for (std::size_t k = 0; k < b.items.size(); ++k) {
      if (k + kAhead < b.items.size()) Prefetch(b.items[k + kAhead]);
      const Batch::Item& i = b.items[k];
      switch (i.kind) {
        case Batch::kLine:
          lines_.append(b.Text(i));
          break;
        case Batch::kFolder:
          records_.folders.Append(records_.names.Keep(b.Text(i)));
          break;
        case Batch::kTable: {
          const auto table = static_cast<std::uint32_t>(records_.tables.size());
          const auto place = static_cast<std::uint32_t>(records_.places.size());
          records_.tables.Append({static_cast<std::uint32_t>(records_.folders.size() - 1), i.headerLine,
                                  i.entry, i.between, place, records_.names.Keep(b.Text(i))});
          records_.places.Append({table, 0, 1});
          break;
        }
        case Batch::kPlace:
          records_.places.Append({static_cast<std::uint32_t>(records_.tables.size() - 1), i.length, i.line});
          break;
        case Batch::kMark:
          Mark(b.Text(i), i);
          break;
      }
    }
    Settle(LinesWaiting() > kMostWaiting ? Wait::kHalf : Wait::kNo);
  }

  // Bytes of lines that wait behind questions.
  std::size_t LinesWaiting() const { return waitingLines_.size() - printedUpTo_ + lines_.size(); }

  void Prefetch(const Batch::Item& i) {
    if (i.kind == Batch::kMark) marks_.Prefetch(i.hash);
  }

  // Counts of questions waiting, which never reach 2^16: kMostPending and
  // a batch's marks at most.
  std::uint16_t& Pending(std::uint64_t hash) { return pendingTags_[marks_.Tag(hash) & (kPendingTags - 1)]; }

  void Mark(std::string_view mark, const Batch::Item& i) {
    if (Pending(i.hash) == 0) {
      if (marks_.AddIfNew(i.hash, i.place, places_)) return;
    } else {
      // Marks with its tag may be waiting for their answers: their places
      // are where it may have been defined too.
      marks_.Places(i.hash, places_);
      for (const Waiting& w : waiting_) {
        if (marks_.SameTag(w.question->hash, i.hash)) places_.push_back(w.question->place);
      }
      if (places_.empty()) {
        marks_.Add(i.hash, i.place);
        return;
      }
      std::sort(places_.begin(), places_.end());
      places_.erase(std::unique(places_.begin(), places_.end()), places_.end());
    }
    // Questions are many where every mark is defined twice: each is made
    // once, and used again when it is answered.
    std::unique_ptr<Question> q;
    if (spare_questions_.empty()) {
      q = std::make_unique<Question>();
    } else {
      q = std::move(spare_questions_.back());
      spare_questions_.pop_back();
    }
    q->mark.assign(mark);
    q->length = i.length;
    q->hash = i.hash;
    q->place = i.place;
    q->line = i.line;
    q->places.assign(places_.begin(), places_.end());
    q->defined = false;
    q->failures.clear();
    q->error = nullptr;
    q->answered.store(false, std::memory_order_relaxed);
    ++Pending(i.hash);
    waitingLines_.append(lines_);
    lines_.clear();
    waiting_.push_back({waitingLines_.size(), std::move(q)});
    asked_.push_back(waiting_.back().question.get());
    if (waiting_.size() > kMostPending || LinesWaiting() > kMostWaiting) Settle(Wait::kHalf);
  }

  // How long Settle waits for answers: not at all, until no more than half
  // the questions and lines that may wait do, or for all.
  enum class Wait { kNo, kHalf, kAll };

  // Prints what is answered, in order.
  void Settle(Wait wait) {
    // Questions are asked a batch's at a time: waking a thread for each
    // would cost more than most answers.
    rereads_.Ask(asked_);
    while (!waiting_.empty()) {
      Waiting& w = waiting_.front();
      if (!w.question->answered.load(std::memory_order_acquire)) {
        if (wait == Wait::kNo ||
            (wait == Wait::kHalf && waiting_.size() <= kMostPending / 2 && LinesWaiting() <= kMostWaiting / 2)) {
          break;
        }
        rereads_.Wait(*w.question);
      }
      Print(std::string_view(waitingLines_).substr(printedUpTo_, w.linesEnd - printedUpTo_));
      printedUpTo_ = w.linesEnd;
      Answered(*w.question);
      spare_questions_.push_back(std::move(w.question));
      waiting_.pop_front();
    }
    if (waiting_.empty()) {
      Print(lines_);
      lines_.clear();
      waitingLines_.clear();
      printedUpTo_ = 0;
    } else if (printedUpTo_ > kMostWaiting / 4 && printedUpTo_ > waitingLines_.size() / 2) {
      // What was printed goes, so that the lines held stay few.
      waitingLines_.erase(0, printedUpTo_);
      for (Waiting& w : waiting_) w.linesEnd -= printedUpTo_;
      printedUpTo_ = 0;
    }
    Write();
  }

  // Lines written many at a time: tens of thousands of problems are common
  // in a tree, and a system call each cost more than the reading.
  void Print(std::string_view lines) {
    out_.append(lines);
    if (out_.size() >= kWriteAt) Write();
  }
  void Write() {
    if (!out_.empty()) WriteLine(out_);
    out_.clear();
  }

  void Answered(const Question& q) {
    if (q.error) std::rethrow_exception(q.error);
    --Pending(q.hash);
    for (const Failure& f : q.failures) {
      ++problems_;
      out_.append("读文件异常: ");
      AppendEscaped(out_, Describe(f));
      Print("\n");
    }
    if (!q.defined) {
      marks_.Add(q.hash, q.place);
      return;
    }
    ++problems_;
    out_.append(PathOf(records_.places[q.place].table())).append(":").append(std::to_string(q.line));
    out_.append(": mark ");
    AppendShown(out_, q.mark, q.length > q.mark.size());
    out_.append(" is defined again; first at ").append(PathOf(q.firstTable)).append(":");
    out_.append(std::to_string(q.firstLine));
    Print("\n");
  }

  // The table as its lines show it, kept for the last few: a table's marks
  // met again are mostly those of one table, met again in one table.
  std::string_view PathOf(std::uint32_t table) {
    for (const auto& [t, path] : paths_) {
      if (t == table) return path;
    }
    auto& [t, path] = paths_[nextPath_++ % paths_.size()];
    const TableRecord& r = records_.tables[table];
    t = table;
    // In parts, as escaping goes character by character and no character
    // spans the slash between them.
    if (shownBase_.empty()) AppendEscaped(shownBase_, NowDir);
    path.assign(shownBase_);
    AppendEscaped(path, records_.folders[r.folder]);
    path += '/';
    AppendEscaped(path, r.name);
    return path;
  }

  MarkSet marks_;
  Records records_;
  std::deque<Waiting> waiting_;  // before rereads_, which may still answer them
  Rereads rereads_;
  std::vector<std::uint16_t> pendingTags_;
  std::vector<std::uint32_t> places_;
  std::vector<Question*> asked_;  // of the batch in hand, not asked yet
  std::vector<std::unique_ptr<Question>> spare_questions_;
  std::array<std::pair<std::uint32_t, std::string>, 8> paths_{
      {{UINT32_MAX, {}}, {UINT32_MAX, {}}, {UINT32_MAX, {}}, {UINT32_MAX, {}},
       {UINT32_MAX, {}}, {UINT32_MAX, {}}, {UINT32_MAX, {}}, {UINT32_MAX, {}}}};
  std::size_t nextPath_ = 0;
  std::string shownBase_;  // NowDir, escaped
  std::size_t problems_ = 0;
  // The lines behind the first question waiting up to the last, as far as
  // printed; and those behind the last question waiting, or all.
  std::string waitingLines_;
  std::size_t printedUpTo_ = 0;
  std::string lines_;
  std::string out_;    // to print now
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
  Checker(Disk& disk, unsigned tagBits) : disk_(disk), tagBits_(tagBits) {}

  int Run(unsigned workers) {
    Failure f;
    const std::shared_ptr<Folder> base = disk_.OpenBase(f);
    printer_ = std::make_unique<Printer>(base, tagBits_);
    Listing folders = base ? base->ReadDir(2) : Listing{{}, std::move(f)};
    if (folders.failure) {
      Failed(*folders.failure);
    } else {
      // The merged file begins with the header text: its first row is the
      // header row, which the first table's first row may join.
      scanner_.Start();
      scanner_.Read(kHeader.data(), kHeader.size(), nullptr, 0, onRow_);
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
        if (!IsReadOn(t)) {
          Short(t);
          continue;
        }
        CheckTable(t);
      }
      // The last row, if the last table did not end it.
      scanner_.Finish(nullptr, 0, onRow_);
    }
    printer_->Send(batch_);
    problems_ += printer_->Finish();
    std::string summary = std::to_string(tables_) + " 个表, " + std::to_string(rows_) + " 行, 问题 " +
                          std::to_string(problems_) + " 处, en 或 tc 为空 " +
                          std::to_string(emptyText_) + " 行";
    log("检查结果:", summary);
    return problems_ != 0 ? 1 : 0;
  }

 private:
  void Send() {
    if (batch_.Full()) printer_->Send(batch_);
  }

  void Problem(const std::string& path, std::uint64_t line, std::string_view what) {
    ++problems_;
    line_.assign(path).append(":").append(std::to_string(line)).append(": ");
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

  // The table as its lines show it: the folder's part made once a folder.
  const std::string& ShownPath(const Table& t) {
    if (t.folder != shownFolder_ || shownPrefix_.empty()) {
      shownFolder_ = t.folder;
      shownPrefix_.clear();
      AppendEscaped(shownPrefix_, NowDir + t.folder + "/");
    }
    shown_.assign(shownPrefix_);
    AppendEscaped(shown_, t.fileName);
    return shown_;
  }

  // A table the merge leaves out for its size.
  void Short(const Table& t) {
    const std::size_t n = t.text.size();
    Problem(ShownPath(t), 1,
            (n == 0 ? std::string("empty") : std::to_string(n) + (n == 1 ? " byte" : " bytes")) +
                ": the merge leaves out a table of " + std::to_string(kMaxSkippedLength) + " bytes or fewer");
  }

  // Whether the merge takes the table: no NUL byte, valid UTF-16, read to
  // its end. Only then does anything of it reach the merged file, and the
  // reason to leave it out may stand at its very end: so nothing is said of
  // it before that is known. A table read ahead whole is looked through for
  // a NUL byte, and decoded once, when checked, if it is not UTF-16; any
  // other is decoded once for this, keeping nothing, and checked after; a
  // longer one, read on into the same buffer, is read twice from its start.
  bool Taken(Table& t) {
    const std::string_view text(t.text.data(), t.text.size());
    const bool utf16 = text.starts_with("\xFF\xFE") || text.starts_with("\xFE\xFF");
    if (!t.file && !utf16 && text.find('\0') == std::string_view::npos) return true;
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
    // Each table takes a place of its own (those within tables leave room
    // for half of them).
    if (places_ > MarkSet::kMaxPlace) {
      throw std::length_error("more than " + std::to_string(tables_ - 1) +
                              " tables, more than the check can tell apart");
    }
    // A row that goes on from the table before keeps its place and name.
    if (scanner_.inRow() && scanner_.rowTable() == table_ && table_ != 0) {
      spanPath_ = path_;
      spanPlace_ = place_;
    }
    if (t.folder != folder_ || !folderSent_) {
      folder_ = t.folder;
      folderSent_ = true;
      batch_.Add(Batch::kFolder, folder_);
    }
    ++table_;
    place_ = places_++;
    path_ = ShownPath(t);
    name_ = t.fileName;
    entry_ = t.kind;
    scanner_.NextTable();
    between_ = scanner_.between();
    begun_ = headerSaid_ = false;
    head_.clear();
    held_.clear();
    heldRemovals_.clear();
    utf8_.Start();
    utf8Said_ = false;
    removals_.clear();
    recent_.clear();
    decoded_.clear();
    decodedAt_ = 0;
    // A row that goes on from the table before goes on from this one's
    // first byte (or from behind its header line, see Begin).
    fromNext_ = 0;
    const auto tap = [this](const char* text, std::size_t n) { Decoded(text, n); };
    const auto cleaned = [this](std::string_view text) { Cleaned(text); };
    const bool read = ReadTable(t, text_, cleaned, tap, true, &removals_);
    if (!begun_) {
      // Shorter than the header line and its line break.
      Begin(true);
      Scan(held_, heldRemovals_);
    }
    if (!read) {
      // Read through once without a fault, it failed the second time (the
      // disk, or the table changed meanwhile): what was said of it stays,
      // and the merge's own line follows.
      Failed(*t.failure);
      return;
    }
    Said();
    KeepFrom();
    if (Utf8() && !utf8Said_) {
      utf8_.Finish();
      if (utf8_.fault() != Utf8Check::kValid) NotUtf8(utf8_.fault());
    }
    if (scanner_.inQuote() && scanner_.quoteTable() == table_) {
      Problem(path_, scanner_.quoteLine(),
              "a quote opens here and never closes: the rest of the table is one cell");
    }
  }

  // Whether the merged text is checked for UTF-8: text converted from
  // UTF-16 is UTF-8 by its making.
  bool Utf8() const { return text_.form() == TextDecoder::Form::kBytes; }

  // A run of the table's text as it is decoded, before it is cleaned: what
  // a row the merge changes is shown as.
  void Decoded(const char* text, std::size_t n) {
    if (!begun_) {
      // Kept whole until its cleaned text, held too, is read.
      if (head_.size() <= kHeader.size()) head_.append(text, std::min(n, kHeader.size() + 1 - head_.size()));
      decoded_.append(text, n);
      return;
    }
    KeepFrom();
    decodedAt_ += decoded_.size();
    decoded_.assign(text, n);
  }

  // Keeps the beginning of the row in hand from the decoded text that goes
  // now, as far as it is shown: the row may end far behind it.
  void KeepFrom() {
    const std::uint32_t table = scanner_.rowTable();
    const std::uint64_t start = scanner_.rowStart();
    if (table != fromTable_ || start != fromStart_) {
      from_.clear();
      fromLength_ = 0;
      fromTable_ = table;
      fromStart_ = start;
      fromNext_ = start;
    }
    fromLength_ += AppendFrom(from_, fromNext_, UINT64_MAX);
    fromNext_ = std::max(fromNext_, decodedAt_ + decoded_.size());
  }

  // Appends to `from` what the decoded text in hand holds from `next` up to
  // `end`, as far as it is shown; returns how much that is, shown or not.
  std::uint64_t AppendFrom(std::string& from, std::uint64_t next, std::uint64_t end) const {
    const std::uint64_t held = decodedAt_ + decoded_.size();
    next = std::max(next, decodedAt_);
    const std::uint64_t to = std::min(end, held);
    if (next >= to) return 0;
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>(to - next, CsvReader::kShown - std::min(CsvReader::kShown, from.size())));
    from.append(decoded_, static_cast<std::size_t>(next - decodedAt_), k);
    return to - next;
  }

  // The table begins: whether with its header line, which the merge takes
  // out down to its line break and which belongs to no row then. Known
  // from its first sixteen bytes, or all of it when it is shorter.
  void Begin(bool ended) {
    begun_ = true;
    headerLine_ = head_.compare(0, kHeader.size(), kHeader) == 0 &&
                  ((ended && head_.size() == kHeader.size()) || head_.back() == '\n' || head_.back() == '\r');
    Batch::Item& i = batch_.Add(Batch::kTable, name_);
    i.headerLine = headerLine_;
    i.entry = entry_;
    i.between = between_;
    // A mark met again is read again from a row's beginning in the table
    // where its bytes are the table's (not converted from UTF-16).
    nextPlace_ = Utf8() ? kPlaceBytes : UINT64_MAX;
    Send();
    if (headerLine_) {
      scanner_.Skip(kHeader.size());
      Removals& r = heldRemovals_.empty() ? removals_ : heldRemovals_;
      if (!r.empty() && r.front().at == 0) {
        r.front().n -= kHeader.size();
        if (r.front().n == 0) r.erase(r.begin());
      }
      if (scanner_.inRow() && fromTable_ != table_) fromNext_ = kHeader.size();
    }
  }

  // Says that the table does not begin with its header line, before
  // anything else of it: whether its first row joins the row before it in
  // the merged file is known by its first cleaned byte.
  void Said(std::string_view first = {}) {
    if (headerSaid_) return;
    headerSaid_ = true;
    if (headerLine_) return;
    const bool joins = !first.empty() && first[0] != '\n' && first[0] != '\r' && between_.rowBegun &&
                       between_.state != RowScanner::State::kQuoted;
    Problem(path_, 1,
            joins ? "does not begin with the header line mark,name,en,tc: its first row joins what comes "
                    "before it in the merged file"
                  : "does not begin with the header line mark,name,en,tc");
  }

  // A run of the cleaned text, what the merged file holds, with where the
  // cleaning removed bytes in it.
  void Cleaned(std::string_view text) {
    if (!begun_) {
      held_.append(text);
      for (const Removal& r : removals_) heldRemovals_.push_back(r);
      removals_.clear();
      if (head_.size() <= kHeader.size()) return;
      Begin(false);
      Scan(held_, heldRemovals_);
      held_.clear();
      heldRemovals_.clear();
      return;
    }
    Scan(text, removals_);
  }

  void Scan(std::string_view text, Removals& removals) {
    if (!text.empty()) Said(text);
    const Removal* r = removals.data();
    const std::size_t count = removals.size();
    const std::uint64_t at = scanner_.read();
    if (Utf8() && !utf8Said_) {
      utf8_.Check(text.data(), text.size());
      const std::uint64_t fault = utf8_.fault();
      if (fault != Utf8Check::kValid) {
        // The row in hand when the reading gets there, and the line.
        const std::size_t k = fault > at ? static_cast<std::size_t>(fault - at) : 0;
        const std::size_t before = static_cast<std::size_t>(
            std::find_if(r, r + count, [fault](const Removal& x) { return x.at > fault; }) - r);
        scanner_.Read(text.data(), k, r, before, onRow_);
        NotUtf8(fault);
        scanner_.Read(text.data() + k, text.size() - k, r + before, count - before, onRow_);
        DoneWithRemovals(removals);
        return;
      }
    }
    scanner_.Read(text.data(), text.size(), r, count, onRow_);
    DoneWithRemovals(removals);
  }

  // Done with a run's removals; those of its last bytes stay a while, for a
  // sequence that began there and turns out not to be UTF-8.
  void DoneWithRemovals(Removals& removals) {
    const std::uint64_t end = scanner_.read();
    const auto old = [end](const Removal& x) { return x.at + 4 <= end; };
    recent_.erase(std::remove_if(recent_.begin(), recent_.end(), old), recent_.end());
    for (const Removal& x : removals) {
      if (!old(x)) recent_.push_back(x);
    }
    removals.clear();
  }

  // The first place that is not UTF-8, at cleaned byte `fault`: a sequence
  // never holds a line break, so the reading stands on its line.
  void NotUtf8(std::uint64_t fault) {
    utf8Said_ = true;
    std::uint64_t removed = scanner_.removed();
    if (fault < scanner_.read()) {
      // Begun in a run before: what was removed behind it goes back.
      for (const Removal& x : recent_) {
        if (x.at > fault) removed -= x.n;
      }
    }
    Problem(path_, scanner_.line(),
            "not UTF-8 at byte offset " + std::to_string(text_.TableOffset(fault + removed)) +
                ": saved in a local code page? Save it as CSV UTF-8");
  }

  void Row(const CsvRow& r) {
    if (r.table == 0) return;  // the merged file's header row
    const bool here = r.table == table_;
    const std::string& path = here ? path_ : spanPath_;
    if (here && r.start >= nextPlace_ && places_ - tables_ < kMostInnerPlaces) {
      // A place of its own, where it begins.
      const std::uint64_t offset = text_.TableOffset(r.start);
      if (offset <= PlaceRecord::kMostOffset) {
        Batch::Item& i = batch_.Add(Batch::kPlace, {});
        i.length = offset;
        i.line = r.line;
        place_ = places_++;
        nextPlace_ = r.start + kPlaceBytes;
      } else {
        nextPlace_ = UINT64_MAX;
      }
    }
    ++rows_;
    if (r.emptyEn || r.emptyTc) ++emptyText_;
    if (r.changed) {
      // As the table has it, and as the merged file will.
      std::string from;
      std::uint64_t length = 0;
      if (r.table == fromTable_ && r.start == fromStart_) {
        from = from_;
        length = fromLength_;
        length += AppendFrom(from, fromNext_, r.end);
      } else {
        length = AppendFrom(from, r.start, r.end);
      }
      std::string what = "the merge changes this row from " + Shown(from, length > from.size()) + " to " +
                         Shown(r.shown, r.more);
      if (r.cells != 4) what += " (" + Cells(r.cells) + ", not 4)";
      Problem(path, r.line, what);
    } else if (r.cells != 4) {
      Problem(path, r.line, Cells(r.cells) + ", not 4");
    }
    if (r.markLength == 0) {
      Problem(path, r.line, "empty mark");
      return;
    }
    Batch::Item& i = batch_.Add(Batch::kMark, r.mark);
    i.line = r.line;
    i.hash = r.markHash;
    i.length = r.markLength;
    i.place = here ? place_ : spanPlace_;
    Send();
  }

  Disk& disk_;
  unsigned tagBits_;
  std::unique_ptr<Printer> printer_;
  Batch batch_;
  TableText text_;
  RowScanner scanner_;
  Removals removals_;  // of the run in hand
  Removals recent_;    // of the last bytes before it
  Utf8Check utf8_;
  bool utf8Said_ = false;
  // The table in hand: its number (the scanner's), first place and the
  // place in hand, name, as its lines show it, folder; where the reading
  // stood at its beginning; where its next place may begin.
  std::uint32_t table_ = 0;
  std::uint32_t places_ = 0;
  std::uint32_t place_ = 0;
  std::string name_;
  EntryKind entry_ = EntryKind::kUnknown;
  std::string path_;
  std::string folder_;
  std::string shownFolder_, shownPrefix_, shown_;  // ShownPath's
  bool folderSent_ = false;
  RowScanner::Between between_;
  std::uint64_t nextPlace_ = UINT64_MAX;
  // Of a row that began in a table before: its table as shown, and place.
  std::string spanPath_;
  std::uint32_t spanPlace_ = 0;
  // The table's beginning: its first decoded bytes, and the cleaned text
  // held until they tell whether it is the header line.
  std::string head_;
  bool begun_ = false;
  bool headerLine_ = false;
  bool headerSaid_ = false;
  std::string held_;
  Removals heldRemovals_;
  // The decoded text of the run in hand, and where it stands in the table's.
  std::string decoded_;
  std::uint64_t decodedAt_ = 0;
  // The beginning of the row in hand from runs and tables before, as far as
  // it is shown, and how long it is; its next byte in the table in hand.
  std::string from_;
  std::uint64_t fromLength_ = 0;
  std::uint32_t fromTable_ = UINT32_MAX;
  std::uint64_t fromStart_ = 0;
  std::uint64_t fromNext_ = 0;
  const CsvReader::OnRow onRow_ = [this](const CsvRow& r) { Row(r); };
  std::string line_;
  std::size_t tables_ = 0, rows_ = 0, problems_ = 0, emptyText_ = 0;
};

}  // namespace

int Check(Disk& disk, unsigned workers, unsigned tagBits) { return Checker(disk, tagBits).Run(workers); }

int Check(Disk& disk) { return Check(disk, ReadAhead::DefaultWorkers()); }

}  // namespace lexiweave

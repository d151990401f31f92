#include "app/apply.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "app/buffer.h"
#include "app/clean.h"
#include "app/csv.h"
#include "app/decode.h"
#include "app/read_ahead.h"
#include "app/sheet.h"
#include "app/splice.h"
#include "app/walk.h"
#include "env/log.h"
#include "env/utf.h"

namespace lexiweave {
namespace {



constexpr std::string_view kWrittenLabel = "回填表:";
constexpr std::string_view kWouldWriteLabel = "可回填表:";
constexpr std::string_view kResultLabel = "回填结果:";

constexpr std::size_t kMaxShown = 120;

// A text on a line of its own, in backquotes: control characters spelt
// out, and cut short between characters.
std::string Shown(std::string_view text) {
  std::size_t n = text.size();
  if (n > kMaxShown) {
    n = kMaxShown;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  }
  std::string out = "`";
  AppendEscaped(out, text.substr(0, n));
  out += n < text.size() ? "`…" : "`";
  return out;
}

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

// A table's text hashed as it comes, in pieces cut anywhere: whether the
// table that the second reading finds is the one the first found.
class TextHash {
 public:
  void Add(const char* p, std::size_t n) {
    size_ += n;
    while (n > 0) {
      if (tailSize_ == 0) {
        for (; n >= 8; p += 8, n -= 8) Mix(Word(p));
        if (n == 0) break;
      }
      const std::size_t k = std::min(n, sizeof tail_ - tailSize_);
      std::memcpy(tail_ + tailSize_, p, k);
      tailSize_ += k;
      p += k;
      n -= k;
      if (tailSize_ == sizeof tail_) {
        Mix(Word(tail_));
        tailSize_ = 0;
      }
    }
  }
  std::uint64_t Value() const {
    TextHash h = *this;
    std::uint64_t last = 0;
    std::memcpy(&last, tail_, tailSize_);
    h.Mix(last);
    h.Mix(size_);
    return h.h_ ^ (h.h_ >> 31);
  }

 private:
  static std::uint64_t Word(const void* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  }
  void Mix(std::uint64_t w) { h_ = std::rotl(h_ ^ (w * 0x87C37B91114253D5u), 31) * 0x4CF5AD432745937Fu; }

  std::uint64_t h_ = 0x9E3779B97F4A7C15u;
  std::uint64_t size_ = 0;
  char tail_[8] = {};
  std::size_t tailSize_ = 0;
};

// The sheet's marks, each with its number: every row of the walk asks for
// its mark here, so the slots lie in one block (a node a mark cost a trip
// to memory each, a third of a run over a tree of a million rows), kept at
// most half full, and made once for all the sheet's rows.
class MarkIndex {
 public:
  explicit MarkIndex(std::size_t most) {
    std::size_t n = 16;
    while (n < 2 * most) n *= 2;
    slots_.assign(n, 0);
  }
  // The number of `mark`: `next` when it is new, and then added.
  std::size_t Add(std::string_view mark, std::size_t next) {
    const std::uint64_t hash = std::hash<std::string_view>{}(mark);
    std::size_t i = Home(hash);
    for (; slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
      if (Holds(slots_[i], hash, mark)) return Number(slots_[i]);
    }
    slots_[i] = (hash & kTagMask) | (next + 1);
    marks_.push_back(mark);
    return next;
  }
  std::optional<std::size_t> Find(std::string_view mark) const {
    const std::uint64_t hash = std::hash<std::string_view>{}(mark);
    for (std::size_t i = Home(hash); slots_[i] != 0; i = (i + 1) & (slots_.size() - 1)) {
      if (Holds(slots_[i], hash, mark)) return Number(slots_[i]);
    }
    return std::nullopt;
  }

 private:
  // A slot: the mark's number plus one in its low half (0: empty), the
  // high half of its hash above, tested before the mark is compared.
  static constexpr std::uint64_t kTagMask = ~std::uint64_t{0} << 32;
  std::size_t Home(std::uint64_t hash) const { return hash & (slots_.size() - 1); }
  static std::size_t Number(std::uint64_t slot) { return static_cast<std::size_t>((slot & ~kTagMask) - 1); }
  bool Holds(std::uint64_t slot, std::uint64_t hash, std::string_view mark) const {
    return (slot & kTagMask) == (hash & kTagMask) && marks_[Number(slot)] == mark;
  }

  std::vector<std::uint64_t> slots_;
  std::vector<std::string_view> marks_;  // by number
};

// A table row that defines a mark of the sheet, as the first reading found it.
struct Place {
  std::uint32_t table = 0;  // in Applier::found_
  std::uint32_t cells = 0;
  std::uint64_t line = 0;
  std::uint64_t start = 0, end = 0;  // the row in the table's text
  bool changed = false;       // the cleaning removed bytes of it
  bool joinedBefore = false;  // the merged file runs it on from what stands before it
  bool joinedAfter = false;   // the merged file runs the next table's first row on from it
};

// A mark that the sheet gives: on which of its lines (the first two), and
// where the walk defines it (all of the first place, the second's table and
// line), since a sheet may hold a row for every row of the tree.
struct Mark {
  std::uint32_t given = 0;
  std::uint32_t defined = 0;
  std::uint64_t lines[2] = {0, 0};
  Place first;
  std::uint32_t secondTable = 0;
  std::uint64_t secondLine = 0;
};

// A table that defines marks of the sheet, as the first reading found it,
// and the rows of the sheet that go into it.
struct Found {
  std::string folder, fileName;
  TextDecoder::Form form = TextDecoder::Form::kUnknown;
  std::uint64_t mark = 0;  // bytes of its byte-order mark
  std::uint64_t size = 0;  // of its text
  std::uint64_t hash = 0;
  std::vector<std::pair<std::size_t, Place>> rows;
};

// A row of the sheet that is not applied, or something else wrong on a line
// of it.
struct Said {
  std::uint64_t line;
  std::string why;
};

class Applier {
 public:
  Applier(Disk& disk, const std::string& file, bool dryRun) : disk_(disk), dryRun_(dryRun), name_(file) {
    AppendEscaped(file_, file);
  }

  int Run(std::string bytes, unsigned workers) {
    if (!sheet_.Read(std::move(bytes))) {
      // Refused whole, before any table is read.
      if (sheet_.problemLine() == 0) {
        log("读文件异常:", Failure{"read", name_, {}, sheet_.problem()});
      } else {
        WriteLine(file_ + ":" + std::to_string(sheet_.problemLine()) + ": " + sheet_.problem() + "\n");
      }
      return 1;
    }
    IndexMarks();
    const bool walked = ReadWalk(workers);
    Decide(walked);
    for (Found& t : found_) {
      if (!t.rows.empty()) Rewrite(t);
    }
    Report();
    return failures_ != 0 || !said_.empty() || notApplied_ != 0 ? 1 : 0;
  }

 private:
  void IndexMarks() {
    const std::vector<Sheet::Row>& rows = sheet_.rows();
    index_.emplace(rows.size());
    for (const Sheet::Row& r : rows) {
      if (r.mark.empty()) continue;
      const std::size_t k = index_->Add(r.mark, marks_.size());
      if (k == marks_.size()) marks_.emplace_back();
      Mark& m = marks_[k];
      if (m.given < 2) m.lines[m.given] = r.line;
      ++m.given;
    }
    if (sheet_.openQuote() != 0) {
      said_.push_back({sheet_.openQuote(),
                       "a quote opens here and never closes: the rest of the sheet is one cell, and "
                       "nothing of it is applied"});
    }
  }

  // The first reading: every table of the walk as the merge reads it, for
  // the marks of the sheet that it defines. False when the base folder
  // could not be listed.
  bool ReadWalk(unsigned workers) {
    Failure f;
    base_ = disk_.OpenBase(f);
    Listing folders = base_ ? base_->ReadDir(2) : Listing{{}, std::move(f)};
    if (folders.failure) {
      Failed(*folders.failure);
      return false;
    }
    Walk walk(base_, std::move(folders.names));
    // The run's own console file is read as it was when the run began, and
    // is never rewritten.
    ReadAhead tables([&walk](Table& t) { return walk.Next(t); }, ReadAhead::For(disk_, workers),
                     ReadAhead::Console::kAsAtStart);
    Table t;
    while (tables.Next(t)) {
      if (t.fileName.empty() || t.failure) {
        Failed(*t.failure);
        continue;
      }
      if (IsReadOn(t)) ReadFirst(t);
    }
    return true;
  }

  void ReadFirst(Table& t) {
    csv_.Start();
    removals_.clear();
    defs_.clear();
    hash_ = TextHash();
    size_ = 0;
    begun_ = false;
    rowsSeen_ = 0;
    lastRow_.reset();
    const auto tap = [this](const char* text, std::size_t n) {
      hash_.Add(text, n);
      size_ += n;
    };
    const auto cleaned = [this](std::string_view text) { Cleaned(text); };
    if (!ReadTable(t, decoder_, cleaned, tap, true, &removals_)) {
      // The merge leaves it out: nothing of it is defined.
      Failed(*t.failure);
      return;
    }
    csv_.Finish(nullptr, 0, onRow_);
    Commit(t);
  }

  void Cleaned(std::string_view text) {
    if (!text.empty()) {
      if (!begun_) first_ = text.front();
      begun_ = true;
      last_ = text.back();
    }
    csv_.Read(text.data(), text.size(), removals_.data(), removals_.size(), onRow_);
    removals_.clear();
  }

  void Row(const CsvRow& r) {
    const bool first = rowsSeen_++ == 0;
    lastRow_.reset();
    const std::optional<std::size_t> mark = index_->Find(r.mark);
    if (!mark) return;
    Place p;
    p.line = r.line;
    p.start = r.start;
    p.end = r.end;
    p.cells = static_cast<std::uint32_t>(r.cells);
    p.changed = r.changed;
    // The merged file holds no line break between what stands before the
    // table and its first row.
    p.joinedBefore = first && open_ && !IsLineBreak(first_);
    lastRow_ = defs_.size();
    defs_.emplace_back(*mark, p);
  }

  // The table is taken by the merge: its marks count.
  void Commit(const Table& t) {
    std::optional<std::size_t> last;  // its last row's mark, when the row is the mark's first place
    if (!defs_.empty()) {
      const auto table = static_cast<std::uint32_t>(found_.size());
      found_.push_back({t.folder, t.fileName, decoder_.form(), decoder_.TableOffset(0), size_, hash_.Value(), {}});
      for (std::size_t k = 0; k < defs_.size(); ++k) {
        auto& [mark, place] = defs_[k];
        place.table = table;
        Mark& m = marks_[mark];
        if (m.defined == 0) {
          m.first = place;
          if (lastRow_ == k) last = mark;
        } else if (m.defined == 1) {
          m.secondTable = table;
          m.secondLine = place.line;
        }
        ++m.defined;
      }
    }
    // A table that adds nothing to the merged file leaves what stands
    // before it open to the next.
    if (!begun_) return;
    if (open_ && !IsLineBreak(first_) && openRow_) {
      marks_[*openRow_].first.joinedAfter = true;
    }
    open_ = !IsLineBreak(last_);
    // Its last row is still open in the merged file when it ends the text.
    openRow_.reset();
    if (open_ && csv_.openQuote() == 0) openRow_ = last;
  }

  void Decide(bool walked) {
    const std::vector<Sheet::Row>& rows = sheet_.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Sheet::Row& r = rows[i];
      if (r.tc.empty()) {
        ++emptyTc_;
        continue;
      }
      ++given_;
      if (!walked) {
        // Said by the failure line: no table was read.
        ++notApplied_;
        continue;
      }
      if (r.mark.empty()) {
        NotApplied(r.line, "empty mark: no table row is meant");
        continue;
      }
      const Mark& m = marks_[*index_->Find(r.mark)];
      const std::string mark = "mark " + Shown(r.mark);
      if (m.given > 1) {
        const std::uint64_t other = m.lines[0] == r.line ? m.lines[1] : m.lines[0];
        NotApplied(r.line, mark + " is given more than once in the sheet (also on line " +
                               std::to_string(other) + "): which tc is meant is unknown");
        continue;
      }
      if (m.defined == 0) {
        NotApplied(r.line, mark + " is in no table");
        continue;
      }
      if (m.defined > 1) {
        NotApplied(r.line, mark + " is defined " + std::to_string(m.defined) + " times in the tables (" +
                               At(m.first) + ", " + At(m.secondTable, m.secondLine) +
                               (m.defined > 2 ? ", ..." : "") +
                               "): which row is meant is unknown");
        continue;
      }
      const Place& p = m.first;
      const std::string row = "the table row " + At(p);
      if (p.joinedBefore) {
        NotApplied(r.line, row + " is run on from what stands before it in the merged file: its table "
                                 "does not begin with the header line mark,name,en,tc");
      } else if (p.joinedAfter) {
        NotApplied(r.line, row + " runs on into the next table's first row in the merged file: it ends "
                                 "its table without a line break, and the next table does not begin with "
                                 "the header line mark,name,en,tc");
      } else if (p.changed) {
        NotApplied(r.line, row + " is one the merge changes (\",,,\" or the header text in it): the "
                                 "merged file showed another row");
      } else if (p.cells != 4) {
        NotApplied(r.line, row + " has " + std::to_string(p.cells) + (p.cells == 1 ? " cell" : " cells") +
                               ", not 4");
      } else {
        found_[p.table].rows.emplace_back(i, p);
      }
    }
  }

  // The second reading of a table that gets a change, and its replacement.
  void Rewrite(Found& t) {
    std::sort(t.rows.begin(), t.rows.end(),
              [](const auto& a, const auto& b) { return a.second.start < b.second.start; });
    const std::string table = Path(t);
    if (const std::string why = ReadAgain(t); !why.empty()) {
      for (const auto& [row, place] : t.rows) NotApplied(sheet_.rows()[row].line, table + why);
      return;
    }
    std::vector<Edit> edits;
    std::vector<std::uint64_t> applied;  // the sheet's lines of the rows put in
    for (const auto& [row, place] : t.rows) {
      const Sheet::Row& r = sheet_.rows()[row];
      if (Edited(r, place, edits)) applied.push_back(r.line);
    }
    if (edits.empty()) return;
    const std::string value =
        NowDir + t.folder + "/" + t.fileName + ", " + std::to_string(applied.size()) + " 行";
    const std::string bytes = Splice({raw_.data(), raw_.size()}, text_, t.form, t.mark, edits);
    if (dryRun_) {
      log(kWouldWriteLabel, value);
    } else if (Replace(t, bytes)) {
      log(kWrittenLabel, value);
    } else {
      for (const std::uint64_t line : applied) {
        NotApplied(line, table + " could not be replaced (above), and keeps its old bytes");
      }
      return;
    }
    ++tables_;
    appliedRows_ += applied.size();
  }

  // Reads the table again, whole, into `raw_` and its text into `text_`;
  // why it is not rewritten (behind its name), or nothing.
  std::string ReadAgain(const Found& t) {
    switch (ReadWhole(t)) {
      case Whole::kRead:
        break;
      case Whole::kFailed:
        return " could not be read again (above)";
      case Whole::kConsole:
        return " is the file this run's lines go to, which is not rewritten";
      case Whole::kTooLong:
        return " is longer than " + std::to_string(kMaxRewritten >> 20) + " MiB, more than is rewritten";
    }
    if (!Decode(t)) return " changed since this run first read it; apply again";
    if (t.form == TextDecoder::Form::kBytes) {
      Utf8Check utf8;
      utf8.Check(text_.data(), text_.size());
      utf8.Finish();
      if (utf8.fault() != Utf8Check::kValid) {
        return " is not UTF-8 at byte offset " + std::to_string(t.mark + utf8.fault()) +
               ": saved in a local code page? The tc would not read in it; save it as CSV UTF-8 and "
               "apply again";
      }
    }
    return {};
  }

  enum class Whole { kRead, kFailed, kConsole, kTooLong };

  Whole ReadWhole(const Found& t) {
    Failure f;
    if (dirName_ != t.folder) {
      dirName_ = t.folder;
      dir_ = base_->OpenDir(t.folder, f);
      if (!dir_) Failed(f);
    }
    // A folder that cannot be opened again is said once, for all its tables.
    if (!dir_) return Whole::kFailed;
    std::unique_ptr<TableFile> file = dir_->ReadFile(t.fileName, f);
    if (!file) {
      Failed(f);
      return Whole::kFailed;
    }
    if (file->IsConsole()) return Whole::kConsole;
    constexpr std::size_t kStep = std::size_t{1} << 20;
    raw_.Resize(0);
    std::size_t got = 0;
    do {
      const std::size_t at = raw_.size();
      if (at > kMaxRewritten) return Whole::kTooLong;
      raw_.Reserve(std::max(at + kStep, std::min(2 * raw_.capacity(), kMaxRewritten + kStep)));
      if (!file->Read(raw_.data() + at, raw_.capacity() - at, got, f)) {
        Failed(f);
        return Whole::kFailed;
      }
      raw_.Resize(at + got);
    } while (got != 0);
    return Whole::kRead;
  }

  // The text of `raw_` into `text_`, a piece at a time as the merge decodes
  // it; false when it is not the table the first reading found.
  bool Decode(const Found& t) {
    const std::string_view raw(raw_.data(), raw_.size());
    text_.clear();
    TextHash hash;
    const auto tap = [&](const char* p, std::size_t n) {
      text_.append(p, n);
      hash.Add(p, n);
    };
    const auto none = [](std::string_view) {};
    decoder_.Start(false);
    piece_.Reserve(TableText::kRoom + kSlotBytes);
    char* const at = piece_.data() + TableText::kRoom;
    for (std::size_t from = 0; from < raw.size(); from += kSlotBytes) {
      const std::size_t n = std::min(kSlotBytes, raw.size() - from);
      std::memcpy(at, raw.data() + from, n);
      if (!decoder_.Clean(at, n, none, tap)) return false;
    }
    return decoder_.Finish(none, tap) && decoder_.form() == t.form && decoder_.TableOffset(0) == t.mark &&
           text_.size() == t.size && hash.Value() == t.hash;
  }

  // Puts the sheet's tc for row `r` into the table row at `p` of `text_`, as
  // one of `edits`; false when it is not applied, or already the table's.
  bool Edited(const Sheet::Row& r, const Place& p, std::vector<Edit>& edits) {
    const std::string_view row = std::string_view(text_).substr(p.start, p.end - p.start);
    SplitRow cells;
    std::size_t rows = 0;
    SplitRows(row, [&](const SplitRow& s) {
      ++rows;
      cells = s;
    });
    const std::string at = "the table row " + At(p);
    if (rows != 1 || cells.cells.size() != 4 || cells.end != row.size()) {
      // The same bytes as at the first reading, read another way.
      NotApplied(r.line, at + " is not read as it was at the first reading");
      return false;
    }
    const Cell& en = cells.cells[2];
    const Cell& tc = cells.cells[3];
    if (en.value != r.en) {
      NotApplied(r.line, "en changed since the sheet was made: " + at + " has " + Shown(en.value) +
                             ", the sheet " + Shown(r.en) + "; the tc is of the old text");
      return false;
    }
    if (tc.value == r.tc) {
      ++equal_;
      return false;
    }
    std::string cell = CellText(r.tc);
    // Cleaning stops at line breaks, and the row had nothing to remove: so
    // the rest of the table is cleaned as before whatever the row holds, and
    // the row is the merge's as it stands exactly when it has nothing to
    // remove either.
    std::string changed = std::string(row.substr(0, tc.begin)) + cell + std::string(row.substr(tc.end));
    if (CleanTable(changed.data(), changed.size()) != changed.size()) {
      NotApplied(r.line, "the tc " + Shown(r.tc) + " would be changed by the merge in " + at +
                             ": it holds \",,,\" or the header text mark,name,en,tc, or makes one with "
                             "the row");
      return false;
    }
    edits.push_back({static_cast<std::size_t>(p.start) + tc.begin, static_cast<std::size_t>(p.start) + tc.end,
                     std::move(cell)});
    return true;
  }

  // Replaces the table as the merged file is replaced; false, said, when it
  // keeps its old bytes.
  bool Replace(const Found& t, const std::string& bytes) {
    Output out(*dir_, "./" + t.folder, t.fileName);
    if (out.inPlace()) {
      // Swapped for a FIFO or a device since it was read: nothing goes into it.
      log("写文件异常:", Failure{"open", FilePath("./" + t.folder, t.fileName), {},
                                 "not a regular file: not written into"});
      ++failures_;
      return false;
    }
    out.Append(bytes);
    if (out.Finish()) return true;
    log("写文件异常:", out.failure());
    ++failures_;
    return false;
  }

  void Report() {
    std::stable_sort(said_.begin(), said_.end(), [](const Said& a, const Said& b) { return a.line < b.line; });
    std::string lines;
    for (const Said& s : said_) {
      lines.append(file_).append(":").append(std::to_string(s.line)).append(": ").append(s.why).append("\n");
      // Tens of thousands of rows are one write a batch, not a call each.
      if (lines.size() >= (std::size_t{256} << 10)) {
        WriteLine(lines);
        lines.clear();
      }
    }
    if (!lines.empty()) WriteLine(lines);
    std::string summary = dryRun_ ? "试运行, 未写入任何文件: " : "";
    summary += "有 tc 的 " + std::to_string(given_) + " 行: " + (dryRun_ ? "可回填 " : "回填 ") +
               std::to_string(appliedRows_) + " 行, " + (dryRun_ ? "将写入 " : "写入 ") +
               std::to_string(tables_) + " 个表, 已相同 " + std::to_string(equal_) + " 行, 未回填 " +
               std::to_string(notApplied_) + " 行; tc 为空 " + std::to_string(emptyTc_) + " 行, 异常 " +
               std::to_string(failures_) + " 处";
    log(kResultLabel, summary);
  }

  void NotApplied(std::uint64_t line, std::string why) {
    ++notApplied_;
    said_.push_back({line, std::move(why)});
  }

  void Failed(const Failure& f) {
    log("读文件异常:", f);
    ++failures_;
  }

  // A table as the lines name it.
  std::string Path(const Found& t) const {
    std::string path;
    AppendEscaped(path, NowDir + t.folder + "/" + t.fileName);
    return path;
  }
  std::string At(std::uint32_t table, std::uint64_t line) const {
    return Path(found_[table]) + ":" + std::to_string(line);
  }
  std::string At(const Place& p) const { return At(p.table, p.line); }

  Disk& disk_;
  const bool dryRun_;
  const std::string name_;  // the sheet as it was named
  std::string file_;        // the sheet as its lines name it
  Sheet sheet_;
  std::optional<MarkIndex> index_;  // the sheet's marks, by their number in `marks_`
  std::vector<Mark> marks_;
  std::vector<Found> found_;
  std::vector<Said> said_;
  std::shared_ptr<Folder> base_;

  // The reading of the table in hand, first or second.
  TableText decoder_;
  Buffer piece_;
  CsvReader csv_;
  Removals removals_;
  TextHash hash_;
  std::uint64_t size_ = 0;
  std::vector<std::pair<std::size_t, Place>> defs_;  // its rows that define marks of the sheet
  std::size_t rowsSeen_ = 0;
  std::optional<std::size_t> lastRow_;  // the last row read, when it is one of `defs_`
  bool begun_ = false;  // its cleaned text has a byte
  char first_ = 0, last_ = 0;  // its first and last cleaned bytes
  const CsvReader::OnRow onRow_ = [this](const CsvRow& r) { Row(r); };
  // The merged file up to the table in hand: whether it ends without a line
  // break (the header text does), and its last row then, when that defines
  // a mark of the sheet first.
  bool open_ = true;
  std::optional<std::size_t> openRow_;

  // The second reading: the folder in hand (none when it could not be
  // opened), and the table's bytes and text.
  std::string dirName_;
  std::shared_ptr<Folder> dir_;
  Buffer raw_;
  std::string text_;

  std::size_t given_ = 0, appliedRows_ = 0, equal_ = 0, notApplied_ = 0, emptyTc_ = 0;
  std::size_t tables_ = 0, failures_ = 0;
};

}  // namespace

int Apply(Disk& disk, const std::string& file, std::string bytes, bool dryRun, unsigned workers) {
  return Applier(disk, file, dryRun).Run(std::move(bytes), workers);
}

int ApplyFile(Disk& disk, const std::string& file, bool dryRun) {
  std::string bytes;
  Failure f;
  if (!ReadNamedFile(file, kMaxSheet, bytes, f)) {
    log("读文件异常:", f);
    return 1;
  }
  return Apply(disk, file, std::move(bytes), dryRun, ReadAhead::DefaultWorkers());
}

}  // namespace lexiweave

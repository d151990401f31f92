#include "app/csv.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/clean.h"
#include "app/decode.h"

namespace lexiweave {
namespace {

using namespace std::string_literals;

// A row as the tests spell it: line, cells, mark, en empty, tc empty,
// changed, shown; and the table it begins in.
struct Row {
  std::uint64_t line;
  std::size_t cells;
  std::string mark;
  bool emptyEn, emptyTc, changed;
  std::string shown;
  std::uint32_t table = 0;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{" << r.line << ", " << r.cells << ", \"" << r.mark << "\", " << r.emptyEn << ", "
            << r.emptyTc << ", " << r.changed << ", \"" << r.shown << "\", table " << r.table << "}";
}

struct Read {
  std::vector<Row> rows;
  std::uint64_t openQuote = 0;
  bool operator==(const Read&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Read& r) {
  for (const Row& row : r.rows) os << row << " ";
  return os << "open quote " << r.openQuote;
}

// A mark as a reader gives it: its first bytes, all of them from CsvReader,
// up to kMarkHeld from RowScanner; the same from both once its length and
// hash, which are of the whole mark, are added.
std::string MarkSeen(std::string_view held, std::uint64_t length, std::uint64_t hash) {
  return std::string(held.substr(0, kMarkHeld)) + " (" + std::to_string(length) + " bytes, " +
         std::to_string(hash) + ")";
}
std::string MarkSeen(const std::string& mark) { return MarkSeen(mark, mark.size(), HashMark(mark)); }

// Each reading runs with each of these: the reference, and the scanner
// with each way of finding its bits that the processor has.
struct Reader {
  const char* name;
  std::function<Read(const std::vector<std::string>&, const std::vector<std::size_t>&)> read;
};

// The tables' texts cleaned as the merge cleans them, read one behind the
// other in pieces cut at `cuts` (places in all the cleaned text), each with
// the removals up to its end; a table that begins with the header line has
// it passed over, as the check does. Also checks that every row's place in
// its table holds the row.
template <class R>
Read ReadInPieces(R& reader, const std::vector<std::string>& tables, const std::vector<std::size_t>& cuts) {
  Read out;
  reader.Start();
  std::vector<std::string> texts;
  const CsvReader::OnRow row = [&](const CsvRow& r) {
    out.rows.push_back({r.line, r.cells, MarkSeen(r.mark, r.markLength, r.markHash), r.emptyEn, r.emptyTc,
                        r.changed, std::string(r.shown) + (r.more ? "..." : ""), r.table});
    EXPECT_LT(r.table, tables.size());
    const std::string& table = tables[r.table];
    EXPECT_LE(r.start, table.size());
    if (!r.changed && r.table + 1 == texts.size()) {
      EXPECT_LE(r.start, r.end);
      EXPECT_LE(r.end, table.size());
      EXPECT_EQ(table.substr(r.start, r.end - r.start).substr(0, CsvReader::kShown), r.shown) << table;
    }
  };
  std::size_t cleanedBefore = 0;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    std::string text = tables[t];
    Removals removals;
    text.resize(CleanTable(text.data(), text.size(), &removals));
    texts.push_back(text);
    if (t > 0) reader.NextTable();
    const std::string_view raw = tables[t];
    if (raw.starts_with(kHeader) && (raw.size() == kHeader.size() || raw[kHeader.size()] == '\n' ||
                                     raw[kHeader.size()] == '\r')) {
      reader.Skip(kHeader.size());
      removals.front().n -= kHeader.size();
      if (removals.front().n == 0) removals.erase(removals.begin());
    }
    std::size_t from = 0, r = 0;
    for (const std::size_t cut : cuts) {
      if (cut < cleanedBefore || cut >= cleanedBefore + text.size()) continue;
      const std::size_t to = cut - cleanedBefore;
      // A copy of its own, so that a view kept past its piece would show.
      const std::string piece = text.substr(from, to - from);
      std::size_t k = r;
      while (k < removals.size() && removals[k].at <= to) ++k;
      reader.Read(piece.data(), piece.size(), removals.data() + r, k - r, row);
      r = k;
      from = to;
    }
    const std::string piece = text.substr(from);
    std::size_t k = r;
    while (k < removals.size() && removals[k].at < text.size()) ++k;
    reader.Read(piece.data(), piece.size(), removals.data() + r, k - r, row);
    r = k;
    cleanedBefore += text.size();
    if (t + 1 == tables.size()) {
      reader.Finish(removals.data() + r, removals.size() - r, row);
    } else {
      // Removed at its very end: in front of the next table.
      reader.Read(nullptr, 0, removals.data() + r, removals.size() - r, row);
    }
  }
  out.openQuote = reader.openQuote();
  return out;
}

const std::vector<Reader>& Readers() {
  static const std::vector<Reader> readers = [] {
    std::vector<Reader> all;
    all.push_back({"CsvReader", [](const auto& tables, const auto& cuts) {
                     CsvReader reader;
                     return ReadInPieces(reader, tables, cuts);
                   }});
    for (const auto& way : {std::pair{"RowScanner AVX2", RowScanner::Simd::kAvx2},
                            std::pair{"RowScanner SSE2", RowScanner::Simd::kSse2},
                            std::pair{"RowScanner without SIMD", RowScanner::Simd::kNone}}) {
      const RowScanner::Simd simd = way.second;
      all.push_back({way.first, [simd](const auto& tables, const auto& cuts) {
                       RowScanner reader(simd);
                       return ReadInPieces(reader, tables, cuts);
                     }});
    }
    return all;
  }();
  return readers;
}

// `want` with its marks as a reader gives them.
Read Seen(Read want) {
  for (Row& r : want.rows) r.mark = MarkSeen(r.mark);
  return want;
}

TEST(CsvReading, RowsCellsAndQuotesCutAnywhere) {
  const struct {
    const char* name;
    std::string text;
    Read want;
  } cases[] = {
      {"header line and rows, LF", "mark,name,en,tc\nk1,n1,e1,t1\n",
       {{{2, 4, "k1", false, false, false, "k1,n1,e1,t1"}}}},
      {"CR LF, no final line break", "k1,n1,e1,t1\r\nk2,n2,e2,t2",
       {{{1, 4, "k1", false, false, false, "k1,n1,e1,t1"},
         {2, 4, "k2", false, false, false, "k2,n2,e2,t2"}}}},
      {"a CR alone ends a row", "mark,name,en,tc\rk1,n,e,t\rk2,n\r",
       {{{2, 4, "k1", false, false, false, "k1,n,e,t"}, {3, 2, "k2", true, true, false, "k2,n"}}}},
      {"empty cells and short rows", "k,,\nk,n\n,n,e,\n",
       {{{1, 3, "k", true, true, false, "k,,"},
         {2, 2, "k", true, true, false, "k,n"},
         {3, 4, "", false, true, false, ",n,e,"}}}},
      {"what the merge removes from a row", "k,,,\na,,,b,c\n",
       {{{1, 1, "k", true, true, true, "k"}, {2, 2, "ab", true, true, true, "ab,c"}}}},
      {"a row the merge empties is no row", "k1,n,e,t\n,,,\nmark,name,en,tc\r\nk2,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}, {4, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"blank lines are no rows", "\n\r\nk,n,e,t\n\n\r\r",
       {{{3, 4, "k", false, false, false, "k,n,e,t"}}}},
      {"a CR and a LF the merge brings together stay two lines", "k1,n,e,t\r,,,\nk2,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}, {3, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"removed right behind a CR that ends the row: the next row's",
       "k1,n,e,t\r,,,k2,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}, {2, 4, "k2", false, false, true, "k2,n,e,t"}}}},
      {"quotes hold commas and doubled quotes", "\"k,1\",\"say \"\"hi\"\"\",e,t\n",
       {{{1, 4, "k,1", false, false, false, "\"k,1\",\"say \"\"hi\"\"\",e,t"}}}},
      {"a line break in quotes continues the row", "k,\"two\r\nlines\",e,t\r\nk2,n,e,t\n",
       {{{1, 4, "k", false, false, false, "k,\"two\r\nlines\",e,t"},
         {3, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"a CR alone in quotes is a line too", "k,\"a\rb\rc\",e,t\nk2,n,e,t\n",
       {{{1, 4, "k", false, false, false, "k,\"a\rb\rc\",e,t"}, {4, 4, "k2", false, false, false, "k2,n,e,t"}}}},
      {"a quote inside a cell is a character", "k\"1,n,e,t\n",
       {{{1, 4, "k\"1", false, false, false, "k\"1,n,e,t"}}}},
      {"what follows a closing quote joins the cell", "\"k\"1,n,\"\",t\n",
       {{{1, 4, "k1", true, false, false, "\"k\"1,n,\"\",t"}}}},
      {"the header inside a cell", "k,\"xmark,name,en,tcx\",e,t\n",
       {{{1, 4, "k", false, false, true, "k,\"xx\",e,t"}}}},
      {"three commas quoted are removed too", "k,\"a,,,b\",e,t\n",
       {{{1, 4, "k", false, false, true, "k,\"ab\",e,t"}}}},
      {"a quote the merge moves out of its cell", "mark,name,en,tc\nk,v,,,\"\nz,w,en,tc\"\nz,Z,en,tc\n",
       {{{2, 2, "k", true, true, true, "k,v\""},
         {3, 4, "z", false, false, false, "z,w,en,tc\""},
         {4, 4, "z", false, false, false, "z,Z,en,tc"}}}},
      {"a quote never closed", "k1,n,e,t\nk2,\"open,e,t\nk3,n,e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,n,e,t"}}, 2}},
      {"a quote closed on a later line", "k1,\"a\nb\nc\",e,t\n",
       {{{1, 4, "k1", false, false, false, "k1,\"a\nb\nc\",e,t"}}}},
      {"a CR at the very end", "k,n,e,t\r", {{{1, 4, "k", false, false, false, "k,n,e,t"}}}},
      {"removed at the very end", "k,n,e,t,,,", {{{1, 4, "k", false, false, true, "k,n,e,t"}}}},
  };
  for (const Reader& reader : Readers()) {
    for (const auto& c : cases) {
      // Whole, cut once anywhere, and cut twice at every pair of places.
      const Read want = Seen(c.want);
      ASSERT_EQ(reader.read({c.text}, {}), want) << reader.name << ": " << c.name;
      for (std::size_t a = 0; a <= c.text.size(); ++a) {
        ASSERT_EQ(reader.read({c.text}, {a}), want) << reader.name << ": " << c.name << ", cut at " << a;
        for (std::size_t b = a; b <= c.text.size(); ++b) {
          ASSERT_EQ(reader.read({c.text}, {a, b}), want)
              << reader.name << ": " << c.name << ", cut at " << a << ", " << b;
        }
      }
    }
  }
}

// The tables are read one behind the other, as the merged file has them: a
// row or a quote left open goes on in the next table, each table's lines
// count from 1, and a table's header line, which the merge takes out,
// belongs to no row.
TEST(CsvReading, ReadsOnFromOneTableIntoTheNext) {
  const struct {
    const char* name;
    std::vector<std::string> tables;
    Read want;
  } cases[] = {
      {"a table without its last line break, and one without its header",
       {"mark,name,en,tc\nk1,a,b,c", "k2,x,y,z\nk3,n,e,t\n"},
       {{{2, 7, "k1", false, false, false, "k1,a,b,ck2,x,y,z", 0}, {2, 4, "k3", false, false, false, "k3,n,e,t", 1}}}},
      {"the next table's header line ends the row, and changes nothing",
       {"mark,name,en,tc\r\nk1,a,b,c", "mark,name,en,tc\r\nk2,x,y,z\r\n"},
       {{{2, 4, "k1", false, false, false, "k1,a,b,c", 0}, {2, 4, "k2", false, false, false, "k2,x,y,z", 1}}}},
      {"a quote left open goes on in the next table",
       {"k1,\"open\n", "mark,name,en,tc\nk2,x\",y,z\nk3,n,e,t\n"},
       {{{1, 4, "k1", false, false, false, "k1,\"open\n\nk2,x\",y,z", 0},
         {3, 4, "k3", false, false, false, "k3,n,e,t", 1}}}},
      {"a quote left open to the end", {"k0,n,e,t\nk1,\"a\n", "b\nc,d\n"},
       {{{1, 4, "k0", false, false, false, "k0,n,e,t", 0}}, 2}},
      {"a quote that opens with a doubled one, left open", {"k0,n,e,t\n\"\"\"x,y\n", "z"},
       {{{1, 4, "k0", false, false, false, "k0,n,e,t", 0}}, 2}},
      {"a mark whose quote closes in the next table", {"x,n,e,t\n\"k", "1\",n,e,t\n"},
       {{{1, 4, "x", false, false, false, "x,n,e,t", 0}, {2, 4, "k1", false, false, false, "\"k1\",n,e,t", 0}}}},
      {"a CR at a table's end and a LF at the next one's beginning", {"k1,n,e,t\r", "\nk2,n,e,t\n"},
       {{{1, 4, "k1", false, false, false, "k1,n,e,t", 0}, {2, 4, "k2", false, false, false, "k2,n,e,t", 1}}}},
      {"removed behind a table's last line break: a line of its own there", {"k1,n,e,t\n,,,", "k2,n,e,t\n"},
       {{{1, 4, "k1", false, false, false, "k1,n,e,t", 0}, {1, 4, "k2", false, false, false, "k2,n,e,t", 1}}}},
      {"removed at the end of a row that goes on", {"k1,n,e,t,,,", "\nk2,n,e,t\n"},
       {{{1, 4, "k1", false, false, true, "k1,n,e,t", 0}, {2, 4, "k2", false, false, false, "k2,n,e,t", 1}}}},
      {"removed where the next table begins", {"k1,n,e,t\n", ",,,k2,n,e,t\n"},
       {{{1, 4, "k1", false, false, false, "k1,n,e,t", 0}, {1, 4, "k2", false, false, true, "k2,n,e,t", 1}}}},
      {"a table of its header alone between two halves of a row", {"k1,a", "mark,name,en,tc", "b,c\n"},
       {{{1, 3, "k1", false, true, false, "k1,ab,c", 0}}}},
      {"the third and fourth cells end in the next table", {"k1,n,", "e,\"", "\"\n"},
       {{{1, 4, "k1", false, true, false, "k1,n,e,\"\"", 0}}}},
  };
  for (const Reader& reader : Readers()) {
    for (const auto& c : cases) {
      std::size_t all = 0;
      for (const std::string& t : c.tables) all += t.size();
      const Read want = Seen(c.want);
      ASSERT_EQ(reader.read(c.tables, {}), want) << reader.name << ": " << c.name;
      for (std::size_t a = 0; a <= all; ++a) {
        ASSERT_EQ(reader.read(c.tables, {a}), want) << reader.name << ": " << c.name << ", cut at " << a;
      }
    }
  }
}

// Rows longer than the sixty-four bytes read at once, and quotes and line
// ends at every place within them.
TEST(CsvReading, LongRowsReadLikeShortOnes) {
  std::string text;
  Read want;
  for (int i = 0; i < 40; ++i) {
    const std::string mark = "key_" + std::string(static_cast<std::size_t>(i), 'x');
    const std::string row = mark + ",\"na,me\"\"" + std::string(static_cast<std::size_t>(i % 17), 'y') +
                            "\",english text here," + (i % 3 == 0 ? "" : "繁體中文");
    text += row + (i % 2 == 0 ? "\r\n" : "\n");
    want.rows.push_back({static_cast<std::uint64_t>(i + 1), 4, mark, false, i % 3 == 0, false, row});
  }
  for (const Reader& reader : Readers()) {
    EXPECT_EQ(reader.read({text}, {}), Seen(want)) << reader.name;
    EXPECT_EQ(reader.read({text}, {1, 17, 33, 63, 64, 65, 500, 501}), Seen(want)) << reader.name;
  }
}

// Nothing of a row is held but its mark and what shows it: a row of any
// size, wherever it lies, is read whole and counted alike.
TEST(CsvReading, RowsOfAnySizeAreReadWholeAndMarksCompareWhole) {
  const std::string mark(3000, 'm');
  const std::string value(5u << 20, 'v');
  const std::string text = "mark,name,en,tc\n" + mark + "," + value + ",e,t,x\nk,\"" + value + "\n" + value +
                           "\",e,t\n";
  Read want;
  want.rows.push_back({2, 5, mark, false, false, false, (mark + ",").substr(0, CsvReader::kShown) + "..."});
  want.rows.push_back({3, 4, "k", false, false, false, ("k,\"" + value).substr(0, CsvReader::kShown) + "..."});
  for (const Reader& reader : Readers()) {
    EXPECT_EQ(reader.read({text}, {}), Seen(want)) << reader.name;
    EXPECT_EQ(reader.read({text}, {17, 3000, 1u << 20, 4u << 20, 6u << 20, 9u << 20}), Seen(want)) << reader.name;
  }
}

// Cut anywhere, a fault is found where its sequence begins, with AVX2 where
// the processor has it and without.
std::uint64_t Utf8Fault(const std::string& text, std::size_t cut, bool simd) {
  Utf8Check check(simd);
  check.Start();
  check.Check(text.data(), cut);
  check.Check(text.data() + cut, text.size() - cut);
  check.Finish();
  return check.fault();
}

// A mark's hash is the same whether it is hashed whole or as it streams in
// pieces cut anywhere, and every byte of it counts, the last few too.
TEST(MarkHash, WholeOrInPiecesAndEveryByteCounts) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string mark;
    for (std::size_t k = 0; k < n; ++k) mark += static_cast<char>('a' + k % 26 + (k >= 26 ? 128 : 0));
    const std::uint64_t whole = HashMark(mark);
    for (std::size_t cut = 0; cut <= n; ++cut) {
      MarkHasher h;
      h.Add(mark.data(), cut);
      h.Add(mark.data() + cut, n - cut);
      EXPECT_EQ(h.Finish(), whole) << n << " bytes cut at " << cut;
    }
    for (std::size_t k = 0; k < n; ++k) {
      std::string other = mark;
      other[k] = static_cast<char>(other[k] ^ 0x40);
      EXPECT_NE(HashMark(other), whole) << n << " bytes, byte " << k << " changed";
    }
    EXPECT_NE(HashMark(mark + '\0'), whole) << n << " bytes and a NUL";
  }
}

TEST(Utf8Check, FindsTheFirstSequenceThatIsNotUtf8) {
  const std::string chinese = "键,名,英,繁體中文，文本";  // many three-byte characters in a row
  const struct {
    const char* name;
    std::string text;
    std::uint64_t fault;
  } cases[] = {
      {"ASCII", "mark,name,en,tc\r\n", Utf8Check::kValid},
      {"Chinese, and more than sixteen bytes of it", chinese + chinese, Utf8Check::kValid},
      {"two and four bytes", "é\xF0\x9F\x98\x80x", Utf8Check::kValid},
      {"a lone continuation byte", chinese + "\x80" + chinese, chinese.size()},
      {"a first byte without its tail", "ab\xE4\xBD" + "c"s + chinese, 2},
      {"cut short at the end", chinese + "\xE4\xBD", chinese.size()},
      {"an overlong form", "a\xC0\xAF", 1},
      {"an overlong three-byte form", "a\xE0\x80\xAF", 1},
      {"a surrogate", chinese + "\xED\xA0\x80" + chinese, chinese.size()},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", 0},
      {"Big5 bytes", "k,\xA4\xA4\xA4\xE5", 2},
      {"GBK inside Chinese", chinese + "\xD6\xD0\xCE\xC4" + chinese, chinese.size()},
  };
  // Each also behind ASCII, or Chinese, that puts it at every place in the
  // thirty-two bytes looked at together.
  for (const bool simd : {true, false}) {
    for (const auto& c : cases) {
      for (const std::string& before : {std::string(), std::string("k,v,"), chinese}) {
        for (std::size_t shift = 0; shift < 33; ++shift) {
          const std::string pad = before + std::string(shift, 'a');
          const std::string text = pad + c.text + std::string(40, 'z');
          const std::uint64_t want = c.fault == Utf8Check::kValid ? c.fault : pad.size() + c.fault;
          for (std::size_t cut = 0; cut <= text.size(); cut += 1 + text.size() / 17) {
            ASSERT_EQ(Utf8Fault(text, cut, simd), want)
                << c.name << ", " << (simd ? "AVX2" : "bytes") << ", " << shift << " ahead, cut at " << cut;
          }
        }
      }
      for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
        ASSERT_EQ(Utf8Fault(c.text, cut, simd), c.fault) << c.name << ", cut at " << cut;
      }
    }
  }
}

}  // namespace
}  // namespace lexiweave

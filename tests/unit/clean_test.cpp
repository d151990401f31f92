#include "app/clean.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/utf16_file.h"

namespace lexiweave {
namespace {

using testing::Utf16File;

std::string Clean(std::string text) {
  text.resize(CleanTable(text.data(), text.size()));
  return text;
}

// The cleaning the merge does, straight into another buffer: with the CPU's
// widest vectors, or 16 bytes at a time.
std::string CleanedInto(const std::string& text, bool wide) {
  std::string out(text.size() + kCleanSlack, '\0');
  out.resize(CleanTableInto(text.data(), text.size(), out.data(), wide));
  return out;
}

struct Case {
  const char* name;
  std::string in;
  std::string out;
};

TEST(CleanTable, RemovesHeaderThenCommaRuns) {
  const Case cases[] = {
      {"nothing to do", "a,b,c,d\r\n", "a,b,c,d\r\n"},
      {"empty", "", ""},
      {"header line keeps its line break", "mark,name,en,tc\r\nk,n,e,t\r\n", "\r\nk,n,e,t\r\n"},
      {"header alone", "mark,name,en,tc", ""},
      {"header anywhere, quotes or not", "x\"mark,name,en,tc\"y", "x\"\"y"},
      {"header twice in a row", "mark,name,en,tcmark,name,en,tc!", "!"},
      {"header is case-sensitive", "Mark,name,en,tc", "Mark,name,en,tc"},
      {"BOM stays in front", "\xEF\xBB\xBFmark,name,en,tc\n", "\xEF\xBB\xBF\n"},
      {"3 commas", "a,,,b", "ab"},
      {"4 commas", "a,,,,b", "a,b"},
      {"5 commas", "a,,,,,b", "a,,b"},
      {"6 commas", "a,,,,,,b", "ab"},
      {"7 commas", "a,,,,,,,b", "a,b"},
      {"empty row of four cells", "k,,,\r\n,,,\r\n", "k\r\n\r\n"},
      {"commas joined across a removed header", "a,mark,name,en,tc,,b", "ab"},
      {"header split by commas is no header", "mark,name,,,en,tc", "mark,nameen,tc"},
      {"comma runs only at the ends", ",,,x,,,", "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Clean(c.in), c.out) << c.name;
    // Far enough in that whole vectors are tested, and at the very end.
    const std::string pad(40, 'p');
    for (const bool wide : {false, true}) {
      EXPECT_EQ(CleanedInto(c.in, wide), c.out) << c.name << (wide ? ", wide" : "");
      EXPECT_EQ(CleanedInto(pad + c.in + pad, wide), pad + c.out + pad) << c.name << (wide ? ", wide" : "");
    }
  }
}

TEST(CleanTable, AgreesWithAFindBasedReferenceOnEveryShortCommaText) {
  // Every text of up to 10 bytes from {',', 'a'}: leftmost removal of ",,,"
  // done the slow way must agree with the in-place pass.
  for (int len = 0; len <= 10; ++len) {
    for (int bits = 0; bits < (1 << len); ++bits) {
      std::string text;
      for (int i = 0; i < len; ++i) text += (bits >> i) & 1 ? ',' : 'a';
      std::string want;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t found = text.find(",,,", at);
        want += text.substr(at, found == std::string::npos ? std::string::npos : found - at);
        if (found == std::string::npos) break;
        at = found + 3;
      }
      ASSERT_EQ(Clean(text), want) << text;
    }
  }
}

// The table cut into pieces at every place, with each cut landing inside
// headers and comma runs in turn, comes out as the whole table cleaned:
// each piece cleaned in place, or (`into`) into another buffer as the
// merge does.
std::string CleanPieces(const std::string& text, const std::vector<std::size_t>& cuts, bool into) {
  TableCleaner cleaner;
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    std::string piece(TableCleaner::kRoom, '#');
    piece += text.substr(from, to - from);
    char* const at = piece.data() + TableCleaner::kRoom;
    if (into) {
      std::string dst(TableCleaner::kRoom + piece.size() + kCleanSlack, '\0');
      out.append(dst.data(), cleaner.CleanInto(at, to - from, dst.data()));
    } else {
      out += cleaner.Clean(at, to - from);
    }
    from = to;
  }
  out += cleaner.Finish();
  return out;
}
std::string CleanInPieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  return CleanPieces(text, cuts, false);
}
std::string CleanIntoPieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  return CleanPieces(text, cuts, true);
}

TEST(TableCleaner, PiecesCleanAsTheWhole) {
  const std::string texts[] = {
      "mark,name,en,tc\r\nk,,,v\r\n,,mark,name,en,tc,,,,x\n",
      ",,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,,a",
      "marmark,name,en,tcmark,name,en,t,mark,name,en,tc,mark,name,en,tcc",
      "ab,mark,name,en,tc,mark,name,en,tc,\n",
  };
  for (const std::string& text : texts) {
    const std::string want = Clean(text);
    // One cut anywhere, and two cuts at every pair of places.
    for (std::size_t a = 0; a <= text.size(); ++a) {
      ASSERT_EQ(CleanInPieces(text, {a}), want) << text << " cut at " << a;
      ASSERT_EQ(CleanIntoPieces(text, {a}), want) << text << " cut at " << a;
      for (std::size_t b = a; b <= text.size(); ++b) {
        ASSERT_EQ(CleanInPieces(text, {a, b}), want) << text << " cut at " << a << ", " << b;
        ASSERT_EQ(CleanIntoPieces(text, {a, b}), want) << text << " cut at " << a << ", " << b;
      }
    }
    // Byte by byte.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    EXPECT_EQ(CleanInPieces(text, every), want) << text;
    EXPECT_EQ(CleanIntoPieces(text, every), want) << text;
  }
}

// Random texts made of what the cleaning looks for (commas, header texts
// whole and in parts, line breaks, now and then a NUL byte), cleaned in
// random pieces into another buffer with 16-byte and with the CPU's widest
// vectors: the same bytes as the plain cleaning in place, and the same NUL.
TEST(TableCleaner, IntoAnotherBufferAgreesWithInPlaceOnRandomTexts) {
  std::mt19937_64 rng(7);
  const std::vector<std::string> parts = {",", ",,", ",,,", "mark,name,en,tc", "mark,", "name,en,tc", "m", "ma",
                                          "tc", "\r\n", "\n", "k", "表", "\"", "abcdefghijklmnopqrstu"};
  for (int round = 0; round < 200000; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 24)(rng);
    for (int k = 0; k < count; ++k) text += parts[std::uniform_int_distribution<std::size_t>(0, parts.size() - 1)(rng)];
    if (round % 50 == 0 && !text.empty()) text[std::uniform_int_distribution<std::size_t>(0, text.size() - 1)(rng)] = '\0';
    std::vector<std::size_t> cuts;
    for (std::size_t at = 0; text.size() > 0 && cuts.size() < 3;) {
      at += std::uniform_int_distribution<std::size_t>(0, text.size())(rng);
      if (at > text.size()) break;
      cuts.push_back(at);
    }
    const std::size_t nul = text.find('\0');
    if (nul == std::string::npos) {
      const std::string want = Clean(text);
      for (const bool wide : {false, true}) ASSERT_EQ(CleanedInto(text, wide), want) << text;
      ASSERT_EQ(CleanIntoPieces(text, cuts), want) << text;
      continue;
    }
    // Both stop at the NUL byte and say where it stood.
    TableCleaner a, b;
    std::size_t from = 0;
    for (std::size_t i = 0; i <= cuts.size(); ++i) {
      const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
      std::string p1(TableCleaner::kRoom, '#'), p2;
      p1 += text.substr(from, to - from);
      p2 = p1;
      std::string dst(p1.size() + TableCleaner::kRoom + kCleanSlack, '\0');
      a.Clean(p1.data() + TableCleaner::kRoom, to - from);
      b.CleanInto(p2.data() + TableCleaner::kRoom, to - from, dst.data());
      from = to;
    }
    ASSERT_EQ(b.nul(), a.nul()) << text;
    ASSERT_EQ(b.nul(), nul) << text;
  }
}

// A table through TableText in pieces cut at `cuts`, each piece after the
// first with exactly the room in front that it may use: the cleaned text,
// or "error: " and why the table is no text.
std::string MergeInPieces(const std::string& table, const std::vector<std::size_t>& cuts) {
  TableText text;
  text.Start();
  std::string out;
  const auto append = [&out](std::string_view cleaned) { out += cleaned; };
  std::size_t from = 0;
  bool ok = true;
  for (std::size_t i = 0; ok && i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : table.size();
    std::string piece(TableText::kRoom, '#');
    piece += table.substr(from, to - from);
    ok = text.Clean(piece.data() + TableText::kRoom, to - from, append);
    from = to;
  }
  if (ok) ok = text.Finish(append);
  if (ok) return out;
  out.assign("error: ").append(text.error());
  return out;
}


TEST(TableText, MarksUtf16AndNulBytesCutAnywhere) {
  using namespace std::string_literals;
  const std::string bom = "\xEF\xBB\xBF";
  // CJK, a character beyond U+FFFF, CR LF, the header and comma runs.
  const std::u16string table16 = u"mark,name,en,tc\r\n键,名,\U0001F600,繁\r\nk,,,v\r\n,,,,x";
  const std::string table8 = "mark,name,en,tc\r\n键,名,\xF0\x9F\x98\x80,繁\r\nk,,,v\r\n,,,,x";
  const std::string cleaned8 = "\r\n键,名,\xF0\x9F\x98\x80,繁\r\nkv\r\n,x";
  const Case cases[] = {
      {"plain bytes stay", "a,,,b\xFF\xFE", "ab\xFF\xFE"},
      {"a mark at the start goes", bom + "mark,name,en,tc\nk,,,v\n", "\nkv\n"},
      {"a mark elsewhere stays", "k," + bom + "v" + bom, "k," + bom + "v" + bom},
      {"a mark alone is nothing", bom, ""},
      {"two marks: the second stays", bom + bom + "x", bom + "x"},
      {"a mark's beginning is bytes", "\xEF\xBB", "\xEF\xBB"},
      {"a mark's beginning and more", "\xEF\xBBx,,,y", "\xEF\xBBxy"},
      {"FF alone is a byte", "\xFF", "\xFF"},
      {"UTF-16 LE as its UTF-8", Utf16File(table16, false), cleaned8},
      {"UTF-16 BE as its UTF-8", Utf16File(table16, true), cleaned8},
      {"UTF-16 mark alone", "\xFF\xFE", ""},
      {"UTF-16 keeps a later mark", Utf16File(u"a\uFEFF", false), "a" + bom},
      {"NUL byte", "mark,name,en,tc\nk\0"s, "error: not text: NUL byte at offset 17 (save it as CSV UTF-8)"},
      {"NUL byte behind a mark counts it", bom + "ab\0"s,
       "error: not text: NUL byte at offset 5 (save it as CSV UTF-8)"},
      // Far enough in that sixteen bytes are searched at once.
      {"NUL with a header behind it", std::string(40, 'a') + "\0mark,name,en,tc"s + std::string(40, 'b'),
       "error: not text: NUL byte at offset 40 (save it as CSV UTF-8)"},
      {"NUL right behind a header", std::string(40, 'a') + "mark,name,en,tc\0"s + std::string(40, 'b'),
       "error: not text: NUL byte at offset 55 (save it as CSV UTF-8)"},
      {"NUL at the start", std::string("\0x", 2),
       "error: not text: NUL byte at offset 0 (save it as CSV UTF-8)"},
      {"UTF-16 without its mark", std::string("m\0a\0", 4),
       "error: not text: NUL byte at offset 1 (save it as CSV UTF-8)"},
      {"U+0000 in UTF-16", Utf16File(std::u16string(u"ab\0c", 4), true),
       "error: not text: NUL character at offset 6 (save it as CSV UTF-8)"},
      {"UTF-32 is no UTF-16", std::string("\xFF\xFE\0\0a\0\0\0", 8),
       "error: not text: NUL character at offset 2 (save it as CSV UTF-8)"},
      {"lone lead surrogate", Utf16File(u"ab\xD83D" u"c", false),
       "error: not valid UTF-16: lone surrogate at offset 6 (save it as CSV UTF-8)"},
      {"lone trail surrogate", Utf16File(u"a\xDE00", true),
       "error: not valid UTF-16: lone surrogate at offset 4 (save it as CSV UTF-8)"},
      {"lead surrogate at the end", Utf16File(u"ab\xD83D", false),
       "error: not valid UTF-16: lone surrogate at offset 6 (save it as CSV UTF-8)"},
      {"odd byte count", Utf16File(u"abc", false) + "d",
       "error: not valid UTF-16: odd number of bytes, the last at offset 8 (save it as CSV UTF-8)"},
  };
  // The expectations hold for the table as UTF-8 too.
  ASSERT_EQ(MergeInPieces(table8, {}), cleaned8);
  for (const Case& c : cases) {
    // Whole, cut once anywhere, and cut twice at every pair of places.
    ASSERT_EQ(MergeInPieces(c.in, {}), c.out) << c.name;
    for (std::size_t a = 0; a <= c.in.size(); ++a) {
      ASSERT_EQ(MergeInPieces(c.in, {a}), c.out) << c.name << ", cut at " << a;
      for (std::size_t b = a; b <= c.in.size(); ++b) {
        ASSERT_EQ(MergeInPieces(c.in, {a, b}), c.out) << c.name << ", cut at " << a << ", " << b;
      }
    }
  }
}

// UTF-16 is converted a run at a time, whatever the pieces: a table far
// longer than a run, with pairs and CR LF all through it, comes out whole.
TEST(TableText, LongUtf16ComesOutWhole) {
  std::u16string table16 = u"mark,name,en,tc\r\n";
  std::string want = "\r\n";
  for (int i = 0; table16.size() < 300000; ++i) {
    const bool run = i % 7 == 0;
    table16.append(u"k").append(run ? u",,," : u",").append(u"\U0001F600é表\r\n");
    want.append("k").append(run ? "" : ",").append("\xF0\x9F\x98\x80\xC3\xA9表\r\n");
  }
  const std::string table = Utf16File(table16, false);
  EXPECT_TRUE(MergeInPieces(table, {}) == want);
  EXPECT_TRUE(MergeInPieces(table, {1, 65537, 196611, 196612}) == want);
}

TEST(StrContain, FindsBytesAnywhere) {
  EXPECT_TRUE(StrContain("a.meta", ".meta"));
  EXPECT_TRUE(StrContain("a.metadata.csv", ".meta"));
  EXPECT_TRUE(StrContain(".meta", ".meta"));
  EXPECT_FALSE(StrContain("a.META", ".meta"));
  EXPECT_FALSE(StrContain("a.met", ".meta"));
  EXPECT_TRUE(StrContain("anything", ""));
}

}  // namespace
}  // namespace lexiweave

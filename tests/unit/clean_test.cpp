#include "app/clean.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lexiweave {
namespace {

std::string Clean(std::string text) {
  text.resize(CleanTable(text.data(), text.size()));
  return text;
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
// headers and comma runs in turn, comes out as the whole table cleaned.
std::string CleanInPieces(const std::string& text, const std::vector<std::size_t>& cuts) {
  TableCleaner cleaner;
  std::string out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : text.size();
    std::string piece(TableCleaner::kRoom, '#');
    piece += text.substr(from, to - from);
    out += cleaner.Clean(piece.data() + TableCleaner::kRoom, to - from);
    from = to;
  }
  out += cleaner.Finish();
  return out;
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
      for (std::size_t b = a; b <= text.size(); ++b) {
        ASSERT_EQ(CleanInPieces(text, {a, b}), want) << text << " cut at " << a << ", " << b;
      }
    }
    // Byte by byte.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < text.size(); ++i) every.push_back(i);
    EXPECT_EQ(CleanInPieces(text, every), want) << text;
  }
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

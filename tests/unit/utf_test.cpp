#include "env/utf.h"

#include <gtest/gtest.h>

#include <string>

namespace lexiweave {
namespace {

TEST(Utf, ValidTextRoundTrips) {
  const std::u16string samples[] = {
      u"", u"plain.csv", u"读取表", u"Ünïcödé", u"emoji \U0001F600 after",
      u"\u007F\u0080\u07FF\u0800\uFFFF",
  };
  for (const std::u16string& s : samples) {
    const std::string u8 = Utf16ToUtf8(s);
    EXPECT_EQ(Utf8ToUtf16(u8), s);
    EXPECT_EQ(Utf8ToUtf16ForDisplay(u8), s);
  }
  EXPECT_EQ(Utf16ToUtf8(u"读"), "读");
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf, UnpairedSurrogatesSurviveTheRoundTrip) {
  // Names on Windows may hold them; the name must open the same file again.
  const std::u16string samples[] = {
      std::u16string(1, char16_t(0xD800)),
      std::u16string(1, char16_t(0xDFFF)),
      std::u16string{u'a', char16_t(0xDC00), u'b'},
      std::u16string{char16_t(0xDC00), char16_t(0xD800)},        // reversed pair
      std::u16string{char16_t(0xD800), char16_t(0xD800), u'x'},  // two highs
      std::u16string{u'x', char16_t(0xDBFF)},                    // high at the end
  };
  for (const std::u16string& s : samples) {
    EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(s)), s);
  }
  EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xED\xA0\x80");
}

TEST(Utf, DisplayShowsEachStrayByteAsReplacement) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"a\xFF"
       "b",
       u"a\uFFFDb"},
      {"\xE4\xB8", u"\uFFFD\uFFFD"},          // cut-off sequence
      {"\xE4\xB8x", u"\uFFFD\uFFFDx"},
      {"\xC0\xAF", u"\uFFFD\uFFFD"},          // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80", u"\uFFFD"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Utf8ToUtf16ForDisplay(in), want);
  }
  // For paths, only the encoded surrogate is let through.
  EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), std::u16string(1, char16_t(0xD800)));
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), u"\uFFFD\uFFFD");
}

// Every control character, and every byte of no character, spelt out;
// everything else as it is.
TEST(AppendEscaped, SpellsOutWhatWouldDriveATerminalOrBreakALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain /path/表.csv \\x1b stays", "plain /path/表.csv \\x1b stays"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\0\x01\x1b]0;t\x07\x7f", 9), "\\x00\\x01\\x1b]0;t\\x07\\x7f"},
      {"\xC2\x9B" "2J \xC2\x85 \xC2\xA0", "\\xc2\\x9b2J \\xc2\\x85 \xC2\xA0"},  // C1 out, NBSP in
      {"gbk \xD6\xD0 big5 \xA4\xA4 lone \x9B", "gbk \\xd6\\xd0 big5 \\xa4\\xa4 lone \\x9b"},
      {"cut \xE4\xB8", "cut \\xe4\\xb8"},
      {"\xF0\x9F\x98\x80 \xED\xA0\x80", "\xF0\x9F\x98\x80 \\xed\\xa0\\x80"},
      // Line and paragraph separators, which end a line for many readers.
      {"k\u2028x.csv:1: \u2029", "k\\xe2\\x80\\xa8x.csv:1: \\xe2\\x80\\xa9"},
      // Bidirectional controls, which reorder what a reader sees; their
      // neighbours U+2027, U+202F, U+2065 and U+206A stay.
      {"\u202Eabc\u202C \u202A\u202B\u202D", "\\xe2\\x80\\xaeabc\\xe2\\x80\\xac \\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xad"},
      {"\u2066\u2067\u2068\u2069 \u200E\u200F \u061C",
       "\\xe2\\x81\\xa6\\xe2\\x81\\xa7\\xe2\\x81\\xa8\\xe2\\x81\\xa9 \\xe2\\x80\\x8e\\xe2\\x80\\x8f \\xd8\\x9c"},
      {"\u2027\u202F\u2065\u206A\u200D", "\u2027\u202F\u2065\u206A\u200D"},
  };
  for (const auto& [in, want] : cases) {
    std::string out = "> ";
    AppendEscaped(out, in);
    EXPECT_EQ(out, "> " + want) << in;
  }
}

}  // namespace
}  // namespace lexiweave

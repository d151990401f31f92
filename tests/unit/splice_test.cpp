#include "app/splice.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/utf16_file.h"

namespace lexiweave {
namespace {

using testing::Utf16File;

// A character in both of the encodings a table may have.
struct Char {
  std::string u8;
  std::u16string u16;
};

const Char kChars[] = {{"a", u"a"},   {",", u","},         {"\"", u"\""},       {"\r\n", u"\r\n"},
                       {"é", u"é"}, {"文", u"文"}, {"\xF0\x9F\x98\x80", u"\U0001F600"}};

// The table's bytes for `text`, written out whole the plain way.
std::string Bytes(const std::vector<Char>& text, TextDecoder::Form form, bool utf8Mark) {
  std::string u8 = utf8Mark ? "\xEF\xBB\xBF" : "";
  std::u16string u16;
  for (const Char& c : text) {
    u8 += c.u8;
    u16 += c.u16;
  }
  if (form == TextDecoder::Form::kBytes) return u8;
  return Utf16File(u16, form == TextDecoder::Form::kUtf16Be);
}

// Random texts with random cells replaced: the bytes that come out are the
// edited text written out whole, so every byte outside the edits stays as
// it was, in the table's encoding and byte order, behind its mark.
TEST(Splice, EveryOtherByteStaysInTheTablesOwnEncoding) {
  std::mt19937 rng(30);
  const struct {
    TextDecoder::Form form;
    bool utf8Mark;
    std::size_t mark;
  } forms[] = {{TextDecoder::Form::kBytes, false, 0},
               {TextDecoder::Form::kBytes, true, 3},
               {TextDecoder::Form::kUtf16Le, false, 2},
               {TextDecoder::Form::kUtf16Be, false, 2}};
  for (const auto& f : forms) {
    for (int round = 0; round < 500; ++round) {
      std::vector<Char> chars;
      for (std::size_t n = rng() % 30; n > 0; --n) chars.push_back(kChars[rng() % std::size(kChars)]);
      std::string text;
      std::vector<std::size_t> bounds = {0};  // where each character begins, and the end
      for (const Char& c : chars) bounds.push_back((text += c.u8).size());
      // Edits on character boundaries, in order, some empty, some back to back.
      std::vector<Edit> edits;
      std::vector<Char> edited;
      std::size_t k = 0;
      while (k < chars.size() + 1 && rng() % 3 != 0) {
        const std::size_t from = k + rng() % (chars.size() + 1 - k);
        const std::size_t to = from + rng() % (chars.size() + 1 - from);
        for (; k < from; ++k) edited.push_back(chars[k]);
        Edit e{bounds[from], bounds[to], {}};
        for (std::size_t n = rng() % 4; n > 0; --n) {
          const Char& c = kChars[rng() % std::size(kChars)];
          e.text += c.u8;
          edited.push_back(c);
        }
        edits.push_back(e);
        k = to;
        if (k == chars.size()) break;
      }
      for (; k < chars.size(); ++k) edited.push_back(chars[k]);
      const std::string raw = Bytes(chars, f.form, f.utf8Mark);
      ASSERT_EQ(Splice(raw, text, f.form, f.mark, edits), Bytes(edited, f.form, f.utf8Mark))
          << "form " << static_cast<int>(f.form) << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace lexiweave

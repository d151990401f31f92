#include "app/splice.h"

#include "env/utf.h"

namespace lexiweave {
namespace {

// UTF-16 code units of the UTF-8 text [from, to): one for each character,
// two for one beyond U+FFFF.
std::size_t Units(std::string_view text, std::size_t from, std::size_t to) {
  std::size_t units = 0;
  for (std::size_t i = from; i < to; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

void AppendUtf16(std::string& out, std::string_view text, bool bigEndian) {
  for (const char16_t u : Utf8ToUtf16(text)) {
    const char hi = static_cast<char>(u >> 8);
    const char lo = static_cast<char>(u & 0xFF);
    out += bigEndian ? hi : lo;
    out += bigEndian ? lo : hi;
  }
}

}  // namespace

std::string Splice(std::string_view raw, std::string_view text, TextDecoder::Form form,
                   std::size_t mark, const std::vector<Edit>& edits) {
  const bool utf16 = form == TextDecoder::Form::kUtf16Le || form == TextDecoder::Form::kUtf16Be;
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  // Where text byte `at` stands in the table, counted on from the last
  // place asked for.
  std::size_t textAt = 0, rawAt = mark;
  const auto place = [&](std::size_t at) {
    rawAt += utf16 ? 2 * Units(text, textAt, at) : at - textAt;
    textAt = at;
    return rawAt;
  };
  std::size_t copied = 0;  // of `raw`
  for (const Edit& e : edits) {
    const std::size_t begin = place(e.begin);
    out.append(raw, copied, begin - copied);
    if (utf16) {
      AppendUtf16(out, e.text, form == TextDecoder::Form::kUtf16Be);
    } else {
      out += e.text;
    }
    copied = place(e.end);
  }
  out.append(raw, copied);
  return out;
}

}  // namespace lexiweave

#include "env/utf.h"

#include <algorithm>
#include <cstdint>

namespace lexiweave {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsCont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Characters that break a line where a reader does not expect one (U+2028,
// U+2029: JavaScript and many editors end a line there), or that turn the
// text around them (the bidirectional marks, embeddings, overrides and
// isolates): shown as they are, they would make a line read as another.
bool BreaksOrTurnsALine(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Decodes one sequence at in[i]. Returns its length and sets cp, or returns 0
// when in[i] starts no valid sequence. With surrogates allowed, ED A0..BF xx
// (an encoded surrogate) is accepted as well.
std::size_t DecodeOne(std::string_view in, std::size_t i, bool surrogates, std::uint32_t& cp) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(in[i + k]); };
  const std::size_t left = in.size() - i;
  const unsigned char b0 = at(0);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left < 2 || !IsCont(at(1))) return 0;
    cp = ((b0 & 0x1Fu) << 6) | (at(1) & 0x3Fu);
    return 2;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char b1 = at(1);
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && !surrogates) hi = 0x9F;
    if (b1 < lo || b1 > hi || !IsCont(at(2))) return 0;
    cp = ((b0 & 0x0Fu) << 12) | ((b1 & 0x3Fu) << 6) | (at(2) & 0x3Fu);
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char b1 = at(1);
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    if (b1 < lo || b1 > hi || !IsCont(at(2)) || !IsCont(at(3))) return 0;
    cp = ((b0 & 0x07u) << 18) | ((b1 & 0x3Fu) << 12) | ((at(2) & 0x3Fu) << 6) | (at(3) & 0x3Fu);
    return 4;
  }
  return 0;
}

std::u16string Decode(std::string_view in, bool surrogates) {
  std::u16string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = DecodeOne(in, i, surrogates, cp);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  out.reserve(in.size() * 3);
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::uint32_t cp = in[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
        in[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
      ++i;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view in) { return Decode(in, true); }

void AppendEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto hex = [&out](unsigned char b) {
    const char code[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    out.append(code, 4);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // Most of a line is printable ASCII, which goes as one run.
    std::size_t j = i;
    while (j < text.size() && static_cast<unsigned char>(text[j]) - 0x20u < 0x5Fu) ++j;
    out.append(text, i, j - i);
    if (j == text.size()) break;
    i = j;
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == '\n' || b == '\r' || b == '\t') {
      out += '\\';
      out += b == '\n' ? 'n' : b == '\r' ? 'r' : 't';
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t n = b < 0x80 ? 0 : DecodeOne(text, i, false, cp);
    if (n == 0 || cp < 0xA0 || BreaksOrTurnsALine(cp)) {
      // A control character, a byte of no character, or one that breaks or
      // turns a line.
      for (std::size_t k = 0; k < std::max<std::size_t>(n, 1); ++k) hex(static_cast<unsigned char>(text[i + k]));
      i += std::max<std::size_t>(n, 1);
      continue;
    }
    out.append(text, i, n);
    i += n;
  }
}

std::u16string Utf8ToUtf16ForDisplay(std::string_view in) { return Decode(in, false); }

}  // namespace lexiweave

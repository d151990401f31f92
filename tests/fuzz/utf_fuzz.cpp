// The UTF-8/UTF-16 conversions against a decoder written the long way round
// (collect the bits, then reject what the standard rejects), plus the round
// trips the header promises. The input is read both as UTF-8 and as UTF-16.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/decode.h"
#include "env/utf.h"
#include "tests/fuzz/check.h"

namespace {

using lexiweave::Utf16ToUtf8;
using lexiweave::Utf8ToUtf16;
using lexiweave::Utf8ToUtf16ForDisplay;

bool IsSurrogate(std::uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

struct Decoded {
  std::u16string text;
  bool replaced = false;    // some byte was no part of a valid sequence
  bool joinedPair = false;  // an encoded lead surrogate right before an encoded trail
};

// Every byte that starts no valid sequence becomes U+FFFD on its own, and
// decoding goes on at the next byte.
Decoded Reference(std::string_view in, bool surrogates) {
  Decoded out;
  bool lastWasEncodedLead = false;
  for (std::size_t i = 0; i < in.size();) {
    const unsigned b = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (b < 0x80) {
      len = 1, cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07;
    }
    bool ok = len > 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const unsigned c = static_cast<unsigned char>(in[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kLeast[len] && cp <= 0x10FFFF && (surrogates || !IsSurrogate(cp));
    if (!ok) {
      out.text += u'\uFFFD';
      out.replaced = true;
      lastWasEncodedLead = false;
      ++i;
      continue;
    }
    if (lastWasEncodedLead && cp >= 0xDC00 && cp <= 0xDFFF) out.joinedPair = true;
    lastWasEncodedLead = cp >= 0xD800 && cp <= 0xDBFF;
    if (cp >= 0x10000) {
      out.text += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out.text += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out.text += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

bool IsValidUtf16(std::u16string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] >= 0xDC00 && s[i] <= 0xDFFF) return false;
    if (s[i] >= 0xD800 && s[i] <= 0xDBFF) {
      if (i + 1 == s.size() || s[i + 1] < 0xDC00 || s[i + 1] > 0xDFFF) return false;
      ++i;
    }
  }
  return true;
}

void CheckUtf8Input(std::string_view in) {
  // File names: encoded surrogates pass, as single code units.
  const Decoded wtf = Reference(in, true);
  const std::u16string wide = Utf8ToUtf16(in);
  FUZZ_CHECK(wide == wtf.text);
  // Anything Utf16ToUtf8 can have made comes back byte for byte. A lead and
  // a trail encoded apart cannot come from it: they come back as one pair.
  if (!wtf.replaced && !wtf.joinedPair) FUZZ_CHECK(Utf16ToUtf8(wide) == in);

  // Display: strict, and always fit for the console.
  const Decoded strict = Reference(in, false);
  const std::u16string shown = Utf8ToUtf16ForDisplay(in);
  FUZZ_CHECK(shown == strict.text);
  FUZZ_CHECK(IsValidUtf16(shown));
  if (!strict.replaced) FUZZ_CHECK(Utf16ToUtf8(shown) == in);
}

void CheckUtf16Input(std::u16string_view in) {
  const std::string narrow = Utf16ToUtf8(in);
  FUZZ_CHECK(Utf8ToUtf16(narrow) == in);
  // What it writes is the generalized form the reference reads, with no
  // byte out of place and no pair split into two encoded halves.
  const Decoded back = Reference(narrow, true);
  FUZZ_CHECK(!back.replaced && !back.joinedPair && back.text == in);
  if (IsValidUtf16(in)) FUZZ_CHECK(Utf8ToUtf16ForDisplay(narrow) == in);
}

}  // namespace

// The check for UTF-8 the check makes, thirty-two bytes at a time with AVX2
// and a byte at a time, in pieces cut where the first byte says: the same
// first fault, and the one the decoder written the long way round finds.
void CheckUtf8Faults(std::string_view in) {
  if (in.empty()) return;
  const std::size_t step = 1 + static_cast<unsigned char>(in[0]) % 67;
  in.remove_prefix(1);
  std::uint64_t faults[2];
  for (const bool simd : {true, false}) {
    lexiweave::Utf8Check check(simd);
    check.Start();
    for (std::size_t at = 0; at < in.size(); at += step) check.Check(in.data() + at, std::min(step, in.size() - at));
    check.Finish();
    faults[simd] = check.fault();
  }
  FUZZ_CHECK(faults[0] == faults[1]);
  const Decoded d = Reference(in, false);
  FUZZ_CHECK(d.replaced == (faults[0] != lexiweave::Utf8Check::kValid));
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckUtf8Input(std::string_view(reinterpret_cast<const char*>(data), size));
  CheckUtf8Faults(std::string_view(reinterpret_cast<const char*>(data), size));
  std::u16string wide(size / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    wide[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  }
  CheckUtf16Input(wide);
  return 0;
}

// CleanTable against the plainest reading of its contract: find and erase,
// the header first, then ",,," in what is left.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/clean.h"
#include "tests/fuzz/check.h"

namespace {

std::string Reference(std::string text) {
  for (const std::string_view what : {lexiweave::kHeader, std::string_view(",,,")}) {
    // Erasing at `at` and searching on from there never looks at the bytes
    // in front of the cut again, which is what "resumes behind" means.
    std::size_t at = 0;
    while ((at = text.find(what, at)) != std::string::npos) text.erase(at, what.size());
  }
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A buffer of exactly the input's size, so that AddressSanitizer sees any
  // access past its end.
  const std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  const std::size_t n = lexiweave::CleanTable(buf.get(), size);
  FUZZ_CHECK(n <= size);
  const std::string want = Reference(input);
  FUZZ_CHECK(std::string_view(buf.get(), n) == want);

  // The same table in pieces, cut where the first byte says (so the fuzzer
  // steers the cuts too), comes out the same.
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 23;
  lexiweave::TableCleaner cleaner;
  std::string pieces;
  for (std::size_t from = 1; from < size; from += step) {
    const std::size_t n = std::min(step, size - from);
    // Exactly the room the cleaner may use in front, nothing more.
    const std::unique_ptr<char[]> piece(new char[lexiweave::TableCleaner::kRoom + n]);
    std::memcpy(piece.get() + lexiweave::TableCleaner::kRoom, data + from, n);
    pieces += cleaner.Clean(piece.get() + lexiweave::TableCleaner::kRoom, n);
  }
  pieces += cleaner.Finish();
  FUZZ_CHECK(pieces == Reference(input.substr(1)));
  return 0;
}

// CleanTable against the tests' reference cleaning: the header first, then
// ",,," in what is left, each leftmost first; and a whole table through
// TableText, in pieces, against a plain decoding of it that is then cleaned
// the same way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "app/clean.h"
#include "tests/check_reference.h"
#include "tests/fuzz/check.h"

namespace {

std::string Reference(const std::string& text) { return lexiweave::reference::Clean(text).text; }

// The table's cleaned text, or "error: " and why it is no text.
std::string ReferenceTable(const std::string& raw) {
  const lexiweave::reference::Decoded d = lexiweave::reference::Decode(raw);
  if (d.error) return "error: " + *d.error;
  return Reference(d.text);
}

// Where the cleaning says it removed bytes from `text`, leaving `cleaned`:
// places in order, one entry each, every byte removed counted once, and
// every cleaned byte but a comma found in the text at its own place plus
// what was removed up to and at it: so a line break, too, has in front of
// it exactly what was removed in front of it in the text.
void CheckRemovals(std::string_view text, std::string_view cleaned, const lexiweave::Removals& removals) {
  std::uint64_t removed = 0;
  std::size_t r = 0;
  for (std::size_t p = 0; p <= cleaned.size(); ++p) {
    for (; r < removals.size() && removals[r].at == p; ++r) {
      FUZZ_CHECK(r == 0 || removals[r - 1].at < p);
      FUZZ_CHECK(removals[r].n > 0);
      removed += removals[r].n;
    }
    if (p < cleaned.size() && cleaned[p] != ',') FUZZ_CHECK(text[p + removed] == cleaned[p]);
  }
  FUZZ_CHECK(r == removals.size());
  FUZZ_CHECK(removed == text.size() - cleaned.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // A buffer of exactly the input's size, so that AddressSanitizer sees any
  // access past its end.
  const std::unique_ptr<char[]> buf(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(buf.get(), data, size);
  lexiweave::Removals removals;
  const std::size_t n = lexiweave::CleanTable(buf.get(), size, &removals);
  FUZZ_CHECK(n <= size);
  const std::string want = Reference(input);
  FUZZ_CHECK(std::string_view(buf.get(), n) == want);
  CheckRemovals(input, std::string_view(buf.get(), n), removals);

  // The same table in pieces, cut where the first byte says (so the fuzzer
  // steers the cuts too), comes out the same.
  if (size < 2) return 0;
  const std::size_t step = 1 + data[0] % 23;
  lexiweave::TableCleaner cleaner;
  std::string pieces;
  removals.clear();
  for (std::size_t from = 1; from < size; from += step) {
    const std::size_t n = std::min(step, size - from);
    // Exactly the room the cleaner may use in front, nothing more.
    const std::unique_ptr<char[]> piece(new char[lexiweave::TableCleaner::kRoom + n]);
    std::memcpy(piece.get() + lexiweave::TableCleaner::kRoom, data + from, n);
    pieces += cleaner.Clean(piece.get() + lexiweave::TableCleaner::kRoom, n, &removals);
  }
  pieces += cleaner.Finish();
  // Text holds no NUL byte: the cleaner stops at the first one and says where.
  const std::size_t nul = input.find('\0', 1);
  if (nul == std::string::npos) {
    FUZZ_CHECK(cleaner.nul() == lexiweave::TableCleaner::kNoNul);
    FUZZ_CHECK(pieces == Reference(input.substr(1)));
    CheckRemovals(input.substr(1), pieces, removals);
  } else {
    FUZZ_CHECK(cleaner.nul() == nul - 1);
  }

  // The same cuts through the decoding too: a mark, a code unit or a pair
  // may be cut anywhere.
  lexiweave::TableText table;
  table.Start();
  std::string merged;
  const auto append = [&merged](std::string_view cleaned) { merged += cleaned; };
  bool ok = true;
  for (std::size_t from = 1; ok && from < size; from += step) {
    const std::size_t n = std::min(step, size - from);
    const std::unique_ptr<char[]> piece(new char[lexiweave::TableText::kRoom + n]);
    std::memcpy(piece.get() + lexiweave::TableText::kRoom, data + from, n);
    // The first piece gets no room in front, as the first read has none.
    char* at = piece.get() + lexiweave::TableText::kRoom;
    if (from == 1) {
      std::memmove(piece.get(), at, n);
      at = piece.get();
    }
    ok = table.Clean(at, n, append);
  }
  if (ok) ok = table.Finish(append);
  FUZZ_CHECK(!ok || table.error().empty());
  FUZZ_CHECK((ok ? merged : "error: " + table.error()) == ReferenceTable(input.substr(1)));
  return 0;
}

// The merged text of a table read by CsvReader, in pieces cut where the
// first byte says, with the removals the cleaning reports, against the
// tests' plain reading of the same table (tests/check_reference.h): every
// row's line, cells, mark, whether the merge changes it and how it shows.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/clean.h"
#include "app/csv.h"
#include "tests/check_reference.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t step = 1 + data[0] % 37;
  const std::string table(reinterpret_cast<const char*>(data) + 1, size - 1);
  const lexiweave::reference::Reading want = lexiweave::reference::Read(table);

  std::string text = table;
  lexiweave::Removals removals;
  text.resize(lexiweave::CleanTable(text.data(), text.size(), &removals));
  FUZZ_CHECK(text == want.cleaned.text);

  lexiweave::CsvReader reader;
  reader.Start();
  std::size_t next = 0;
  const lexiweave::CsvReader::OnRow row = [&](const lexiweave::CsvRow& r) {
    FUZZ_CHECK(next < want.rows.size());
    const lexiweave::reference::Row& w = want.rows[next++];
    FUZZ_CHECK(r.line == w.line);
    FUZZ_CHECK(r.cells == w.cells.size());
    FUZZ_CHECK(r.mark == w.cells[0]);
    FUZZ_CHECK(r.emptyEn == (w.cells.size() < 3 || w.cells[2].empty()));
    FUZZ_CHECK(r.emptyTc == (w.cells.size() < 4 || w.cells[3].empty()));
    FUZZ_CHECK(r.changed == (w.before != w.after));
    FUZZ_CHECK(r.end >= r.start && r.end <= table.size());
    FUZZ_CHECK(table.substr(r.start, r.end - r.start) == w.before);
    FUZZ_CHECK(r.shown == std::string_view(w.after).substr(0, lexiweave::CsvReader::kShown));
    FUZZ_CHECK(r.more == (w.after.size() > lexiweave::CsvReader::kShown));
  };
  std::size_t r = 0;
  for (std::size_t from = 0; from < text.size(); from += step) {
    const std::size_t n = std::min(step, text.size() - from);
    // A buffer of its own per piece, so that AddressSanitizer sees a view
    // kept past its piece.
    const std::unique_ptr<char[]> piece(new char[n]);
    std::memcpy(piece.get(), text.data() + from, n);
    std::size_t k = r;
    while (k < removals.size() && removals[k].at <= from + n) ++k;
    reader.Read(piece.get(), n, removals.data() + r, k - r, row);
    r = k;
  }
  reader.Finish(removals.data() + r, removals.size() - r, row);
  FUZZ_CHECK(next == want.rows.size());
  FUZZ_CHECK(reader.openQuote() == want.openQuote);
  return 0;
}

// Made-up table text for the benchmarks. Everything comes from a seed, so a
// tree or a buffer is the same bytes on every run and every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lexiweave::bench {

/// splitmix64: the standard library's distributions differ between library
/// versions, so the benchmarks draw their numbers here instead.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next();
  /// Uniform in [0, n); n > 0.
  std::uint64_t Below(std::uint64_t n) { return Next() % n; }
  /// Uniform in [0, 1).
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  bool Chance(double p) { return Unit() < p; }

 private:
  std::uint64_t state_;
};

/// How rows look. The rates are per row.
struct RowStyle {
  double untranslated = 0.03;  ///< "mark,,," rows, which cleaning shortens
  double halfEmpty = 0.02;     ///< "mark,name,," rows, which it keeps
  double quoted = 0.03;        ///< English text in quotes with a comma inside
};

/// Appends CR LF rows of four cells (mark, name, English, Chinese in UTF-8)
/// until `out` is at least `size` bytes long.
void AppendRows(Rng& rng, std::string& out, std::size_t size, const RowStyle& style = {});

/// Appends rows of short tokens between runs of one to seven commas, the
/// worst case for the ",,," pass, until `out` is at least `size` bytes long.
void AppendCommaDense(Rng& rng, std::string& out, std::size_t size);

/// A short ASCII word from a fixed list, for file and folder names.
const char* Word(Rng& rng);

}  // namespace lexiweave::bench

// The two byte-exact removals that turn a table file into merged text.
#pragma once

#include <cstddef>
#include <string_view>

namespace lexiweave {

/// The header line's text: removed from every table, written once in front.
inline constexpr std::string_view kHeader = "mark,name,en,tc";

/// True when `str` occurs in `strs` as a run of bytes; "" occurs everywhere.
bool StrContain(std::string_view strs, std::string_view str);

/// Cleans `n` bytes at `text` in place and returns the new length: first
/// every header text goes, then every ",,," of what is left. Each removal
/// is leftmost-first and resumes behind what it removed, so a run of n
/// commas keeps n % 3 of them and nothing is searched twice in one pass.
std::size_t CleanTable(char* text, std::size_t n);

/// Cleans one table that arrives in pieces, so that it comes out exactly as
/// CleanTable on the whole would make it. A header text or a comma run may
/// span two pieces: what could still be part of one (two commas at most, and
/// a header's beginning) is held back and put in front of the next piece.
class TableCleaner {
 public:
  /// Bytes that must be free in front of every piece after the first.
  static constexpr std::size_t kRoom = 16;

  /// Cleans the `n` bytes at `piece` in place (the kRoom bytes in front of
  /// it may be used) and returns what may go out now.
  std::string_view Clean(char* piece, std::size_t n);
  /// What was held back, once the table has ended.
  std::string_view Finish() const { return {held_, heldSize_}; }

 private:
  char held_[kRoom] = {};
  std::size_t heldSize_ = 0;
};

}  // namespace lexiweave

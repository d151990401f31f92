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

}  // namespace lexiweave

// New text put into a table's bytes in place of some of its own, every other
// byte as it was: its byte-order mark, its line ends, its encoding. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "app/decode.h"

namespace lexiweave {

/// Bytes [begin, end) of a table's text become `text` (UTF-8).
struct Edit {
  std::size_t begin = 0, end = 0;
  std::string text;
};

/// The table `raw`, whose text is `text` as TextDecoder made it (`form`,
/// behind a byte-order mark of `mark` bytes), with `edits` made, in order
/// and not overlapping: a UTF-16 table gets the new text in its own byte
/// order.
std::string Splice(std::string_view raw, std::string_view text, TextDecoder::Form form,
                   std::size_t mark, const std::vector<Edit>& edits);

}  // namespace lexiweave

#include "app/clean.h"

#include <cstring>

namespace lexiweave {
namespace {

// Removes every non-overlapping occurrence of `what` from [text, text+n),
// scanning left to right, and returns the new length.
std::size_t RemoveAll(char* text, std::size_t n, std::string_view what) {
  const std::string_view all(text, n);
  std::size_t found = all.find(what);
  if (found == std::string_view::npos) return n;  // the usual case: nothing moves
  std::size_t w = found;
  std::size_t r = found + what.size();
  while ((found = all.find(what, r)) != std::string_view::npos) {
    std::memmove(text + w, text + r, found - r);
    w += found - r;
    r = found + what.size();
  }
  std::memmove(text + w, text + r, n - r);
  return w + (n - r);
}

}  // namespace

bool StrContain(std::string_view strs, std::string_view str) {
  return strs.find(str) != std::string_view::npos;
}

std::size_t CleanTable(char* text, std::size_t n) {
  n = RemoveAll(text, n, kHeader);
  return RemoveAll(text, n, ",,,");
}

}  // namespace lexiweave

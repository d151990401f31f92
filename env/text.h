// The gathered text of a merge: one block of bytes that grows in place.
#pragma once

#include <cstddef>
#include <string_view>

#include "env/sys.h"

namespace lexiweave {

/// A byte buffer for texts of any size up to the machine's memory. It sits
/// in address space set aside up front, so growing it neither copies what it
/// holds nor fills the new room: only bytes actually written become resident.
class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text();

  char* data() { return region_.base; }
  const char* data() const { return region_.base; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {region_.base, size_}; }

  /// Room behind the end that may be written, then claimed by SetSize.
  char* end() { return region_.base + size_; }
  std::size_t room() const { return region_.usable - size_; }

  /// Makes room for at least `extra` more bytes; false when memory runs out,
  /// with the text unchanged.
  [[nodiscard]] bool Reserve(std::size_t extra);

  /// Cuts the text back, or claims bytes written into the room.
  void SetSize(std::size_t n) { size_ = n; }

  /// Appends `s`; throws std::bad_alloc when memory runs out.
  void Append(std::string_view s);

 private:
  sys::Region region_;
  std::size_t size_ = 0;
};

}  // namespace lexiweave

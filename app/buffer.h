// A byte buffer that, unlike std::string, is not filled when it grows: what
// is read into it is written over at once.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace lexiweave {

class Buffer {
 public:
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  void Resize(std::size_t n) { size_ = n; }
  /// Grows to at least `capacity`, keeping the bytes held.
  void Reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<char[]> bigger(new char[capacity]);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace lexiweave

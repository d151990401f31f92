// The marks of a whole walk, at eight bytes a slot whatever their length:
// a slot holds a tag (the low bits of the mark's hash) and the place where
// the mark was first defined, none of its bytes. Marks whose tags are the
// same may be one mark or two; what decides is the text at those places,
// read again (app/reread.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lexiweave {

class MarkSet {
 public:
  static constexpr unsigned kTagBits = 40;
  static constexpr unsigned kPlaceBits = 64 - kTagBits;
  /// Places are numbered from 0 up to this; the set holds no more.
  static constexpr std::uint32_t kMaxPlace = (std::uint32_t{1} << kPlaceBits) - 2;

  /// With tags of `tagBits` bits (at least 2, at most kTagBits): fewer make
  /// marks that are not the same share a tag, as the tests want them to.
  explicit MarkSet(unsigned tagBits = kTagBits);
  ~MarkSet();
  MarkSet(const MarkSet&) = delete;
  MarkSet& operator=(const MarkSet&) = delete;

  /// Asks for the slot where `hash` goes into the cache, ahead of its use:
  /// with a million marks, nearly every slot is a trip to memory.
  void Prefetch(std::uint64_t hash) const;
  /// Adds the mark of `hash`, first defined at `place`, and returns true
  /// when no mark in the set has its tag. Otherwise `places` gets the
  /// places of those that do, in ascending order, and the set stays as it
  /// was. Throws std::bad_alloc when the system has no memory for it.
  bool AddIfNew(std::uint64_t hash, std::uint32_t place, std::vector<std::uint32_t>& places);
  /// Adds the mark of `hash` at `place` whatever the set holds; once only.
  void Add(std::uint64_t hash, std::uint32_t place);
  /// The places of the marks that have the tag of `hash`, in ascending order.
  void Places(std::uint64_t hash, std::vector<std::uint32_t>& places) const;
  /// The tag of `hash`.
  std::uint64_t Tag(std::uint64_t hash) const { return hash & tagMask_; }
  /// Whether two hashes have one tag.
  bool SameTag(std::uint64_t a, std::uint64_t b) const { return ((a ^ b) & tagMask_) == 0; }

  std::size_t size() const { return size_; }
  /// Bytes the set holds.
  std::size_t bytes() const;

 private:
  // The set is cut by the tags' high bits into sixteen segments, each a
  // table of its own that grows by half when 85% full: growing it needs
  // room for a segment more, not for the whole set twice.
  struct Segment {
    std::uint64_t* slots = nullptr;
    std::uint32_t size = 0;
    std::uint32_t used = 0;
  };
  Segment& SegmentOf(std::uint64_t tag) { return segments_[tag >> lowBits_]; }
  const Segment& SegmentOf(std::uint64_t tag) const { return segments_[tag >> lowBits_]; }
  std::uint32_t Home(std::uint64_t tag, std::uint32_t size) const {
    return static_cast<std::uint32_t>(((tag & lowMask_) * size) >> lowBits_);
  }
  void Insert(Segment& s, std::uint64_t slot);
  void Grow(Segment& s);

  unsigned tagBits_, lowBits_;
  std::uint64_t tagMask_, lowMask_;
  std::vector<Segment> segments_;
  std::size_t size_ = 0;
};

}  // namespace lexiweave

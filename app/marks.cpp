#include "app/marks.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "env/memory.h"

namespace lexiweave {
namespace {

// Enough that a segment's growth needs a sixteenth of the set more, few
// enough that the growths' unmappings, each of which stops the other
// threads' processors for a moment, are a few hundred in a run.
constexpr unsigned kSegmentBits = 4;

// A slot: the tag above the place plus one, which keeps a taken slot from
// being 0, the empty one.
constexpr std::uint64_t kPlaceMask = (std::uint64_t{1} << MarkSet::kPlaceBits) - 1;

std::uint64_t TagOf(std::uint64_t slot) { return slot >> MarkSet::kPlaceBits; }
std::uint32_t PlaceOf(std::uint64_t slot) { return static_cast<std::uint32_t>((slot & kPlaceMask) - 1); }

std::uint64_t* Slots(std::uint32_t n) {
  auto* slots = static_cast<std::uint64_t*>(AllocatePages(n * sizeof(std::uint64_t)));  // zeroed: all empty
  if (slots == nullptr) throw std::bad_alloc();
  return slots;
}

}  // namespace

MarkSet::MarkSet(unsigned tagBits) {
  tagBits_ = std::clamp(tagBits, 2u, kTagBits);
  const unsigned segmentBits = std::min(kSegmentBits, tagBits_ / 2);
  lowBits_ = tagBits_ - segmentBits;
  tagMask_ = (std::uint64_t{1} << tagBits_) - 1;
  lowMask_ = (std::uint64_t{1} << lowBits_) - 1;
  segments_.resize(std::size_t{1} << segmentBits);
}

MarkSet::~MarkSet() {
  for (const Segment& s : segments_) FreePages(s.slots, s.size * sizeof(std::uint64_t));
}

std::size_t MarkSet::bytes() const {
  std::size_t n = 0;
  for (const Segment& s : segments_) n += s.size * sizeof(std::uint64_t);
  return n;
}

void MarkSet::Prefetch(std::uint64_t hash) const {
  const std::uint64_t tag = Tag(hash);
  const Segment& s = SegmentOf(tag);
  if (s.size != 0) __builtin_prefetch(&s.slots[Home(tag, s.size)]);
}

void MarkSet::Insert(Segment& s, std::uint64_t slot) {
  std::uint32_t i = Home(TagOf(slot), s.size);
  while (s.slots[i] != 0) i = i + 1 == s.size ? 0 : i + 1;
  s.slots[i] = slot;
}

void MarkSet::Grow(Segment& s) {
  // Segment k begins 1.5^(k/16) times larger than the first: the segments
  // grow at their own times, each by half, so that the set as a whole is
  // between 57% and 85% full in even measure, about 70% (11.5 bytes a
  // mark), and a mark is moved about twice in all its growths.
  std::uint32_t size = s.size + s.size / 2;
  if (s.size == 0) {
    static constexpr std::uint32_t kFirst[] = {64, 66, 67, 69, 71, 73, 75, 76, 78, 80, 82, 85, 87, 89, 91, 94};
    static_assert(std::size(kFirst) == std::size_t{1} << kSegmentBits);
    size = kFirst[&s - segments_.data()];
  }
  Segment grown{Slots(size), size, s.used};
  // The tags say where each slot belongs: nothing of the marks is needed.
  for (std::uint32_t k = 0; k < s.size; ++k) {
    if (s.slots[k] != 0) Insert(grown, s.slots[k]);
  }
  FreePages(s.slots, s.size * sizeof(std::uint64_t));
  s = grown;
}

bool MarkSet::AddIfNew(std::uint64_t hash, std::uint32_t place, std::vector<std::uint32_t>& places) {
  const std::uint64_t tag = Tag(hash);
  Segment& s = SegmentOf(tag);
  if (s.size == 0) Grow(s);
  places.clear();
  std::uint32_t i = Home(tag, s.size);
  for (; s.slots[i] != 0; i = i + 1 == s.size ? 0 : i + 1) {
    if (TagOf(s.slots[i]) == tag) places.push_back(PlaceOf(s.slots[i]));
  }
  if (!places.empty()) {
    std::sort(places.begin(), places.end());
    return false;
  }
  s.slots[i] = tag << kPlaceBits | (place + 1);
  ++size_;
  // Linear probing stays quick while at most 85% of the slots are taken.
  if (++s.used * std::uint64_t{100} > s.size * std::uint64_t{85}) Grow(s);
  return true;
}

void MarkSet::Add(std::uint64_t hash, std::uint32_t place) {
  const std::uint64_t tag = Tag(hash);
  Segment& s = SegmentOf(tag);
  if (s.size == 0) Grow(s);
  const std::uint64_t slot = tag << kPlaceBits | (place + 1);
  std::uint32_t i = Home(tag, s.size);
  for (; s.slots[i] != 0; i = i + 1 == s.size ? 0 : i + 1) {
    if (s.slots[i] == slot) return;
  }
  s.slots[i] = slot;
  ++size_;
  if (++s.used * std::uint64_t{100} > s.size * std::uint64_t{85}) Grow(s);
}

void MarkSet::Places(std::uint64_t hash, std::vector<std::uint32_t>& places) const {
  places.clear();
  const std::uint64_t tag = Tag(hash);
  const Segment& s = SegmentOf(tag);
  if (s.size == 0) return;
  for (std::uint32_t i = Home(tag, s.size); s.slots[i] != 0; i = i + 1 == s.size ? 0 : i + 1) {
    if (TagOf(s.slots[i]) == tag) places.push_back(PlaceOf(s.slots[i]));
  }
  std::sort(places.begin(), places.end());
}

}  // namespace lexiweave

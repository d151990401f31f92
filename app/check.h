// The check: reads the tables a merge would read, the way a merge reads
// them, and says what would go wrong with the merged file, table and line,
// before anyone builds with it. It writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "env/fs_ops.h"

namespace lexiweave {

/// Where a mark was defined: a table (by its number in the walk) and line.
struct MarkPlace {
  std::uint32_t table = 0;
  std::uint64_t line = 0;
};

/// The marks of a whole walk, each with the place it was first defined,
/// compared whole whatever their length. A tree may hold millions of rows,
/// so a mark costs its bytes and a few more: one record in a block (its
/// place, its length, its bytes) and a slot of eight bytes in a hash table
/// kept at most 70% full.
class MarkSet {
 public:
  MarkSet();
  /// With slots that say their home place only up to 2^`homeBits` slots,
  /// fewer than they hold: how a small set grows as a huge one does.
  explicit MarkSet(unsigned homeBits);
  ~MarkSet();
  MarkSet(const MarkSet&) = delete;
  MarkSet& operator=(const MarkSet&) = delete;

  static std::uint64_t Hash(std::string_view mark);
  /// Asks for the slot where `hash` goes into the cache, ahead of its Add:
  /// with a million marks, nearly every slot is a trip to memory.
  void Prefetch(std::uint64_t hash) const;
  /// Adds `mark`, defined at `place`; when it was defined before, gives the
  /// first place instead, and the set stays as it was. Throws
  /// std::bad_alloc when the system has no memory for it.
  std::optional<MarkPlace> Add(std::string_view mark, std::uint64_t hash, MarkPlace place);
  std::optional<MarkPlace> Add(std::string_view mark, MarkPlace place) {
    return Add(mark, Hash(mark), place);
  }
  std::size_t size() const { return size_; }
  /// Bytes the set holds: its blocks and its slots.
  std::size_t bytes() const;

 private:
  std::uint64_t Store(std::string_view mark, MarkPlace place);
  const char* Record(std::uint64_t ref) const;
  void Insert(std::uint64_t hash, std::uint64_t ref);
  void Grow();

  // Both from AllocateLarge: filled in no order, they would cost a page
  // fault per 4 KiB in small pages, more than all else the set does. A
  // slot is a record's reference (low bits) and the low bits of its hash.
  std::uint64_t* slots_ = nullptr;
  std::size_t slotCount_ = 0;
  unsigned homeBits_;
  std::size_t size_ = 0;
  struct Block {
    char* bytes;
    std::size_t size, used;
  };
  std::vector<Block> blocks_;
};

/// Checks every table below NowDir through `disk`, reading ahead on
/// `workers` other threads: prints one line per problem, in walk order, as
/// compilers do ("<table>:<line>: <what is wrong>"), the merge's own line
/// for a table that cannot be read or a folder that cannot be listed, and
/// a closing summary. Returns 1 when a problem was found, else 0.
int Check(Disk& disk, unsigned workers);
int Check(Disk& disk);

}  // namespace lexiweave

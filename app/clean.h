// The two byte-exact removals that turn a table file into merged text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/decode.h"
#include "env/fs_ops.h"

namespace lexiweave {

/// The header line's text: removed from every table, written once in front.
inline constexpr std::string_view kHeader = "mark,name,en,tc";

/// True when `str` occurs in `strs` as a run of bytes; "" occurs everywhere.
bool StrContain(std::string_view strs, std::string_view str);

/// Where cleaning took bytes out: `n` bytes of the text stood in front of
/// byte `at` of the cleaned text. Removals at one place are one. Inside a
/// run of commas (and the headers between them) the place may be off by a
/// comma or two; it never passes any other byte, so every other byte of the
/// cleaned text stood at its own place plus the bytes removed up to and at
/// it, and every line break keeps its removals on the right side of it.
struct Removal {
  std::uint64_t at = 0;
  std::uint64_t n = 0;
};
using Removals = std::vector<Removal>;

/// Cleans `n` bytes at `text` in place and returns the new length: first
/// every header text goes, then every ",,," of what is left. Each removal
/// is leftmost-first and resumes behind what it removed, so a run of n
/// commas keeps n % 3 of them and nothing is searched twice in one pass.
/// Where it removed goes to `removals`, when given.
std::size_t CleanTable(char* text, std::size_t n, Removals* removals = nullptr);

/// Cleans `n` bytes at `text` into `dst`, as CleanTable would in place, and
/// returns the bytes written; `dst` has room for n + kCleanSlack bytes. With
/// `wide`, as the merge does it on this CPU (AVX2 where it has it); without,
/// 16 bytes at a time, as on any CPU: for the tests that both agree with
/// CleanTable.
std::size_t CleanTableInto(const char* text, std::size_t n, char* dst, bool wide = true);
inline constexpr std::size_t kCleanSlack = 32;

/// Cleans one table that arrives in pieces, so that it comes out exactly as
/// CleanTable on the whole would make it. A header text or a comma run may
/// span two pieces: what could still be part of one (two commas at most, and
/// a header's beginning) is held back and put in front of the next piece.
/// Text holds no NUL byte: at the first one the cleaning stops for good.
class TableCleaner {
 public:
  /// Bytes that must be free in front of every piece after the first.
  static constexpr std::size_t kRoom = 16;
  static constexpr std::uint64_t kNoNul = UINT64_MAX;

  /// Cleans the `n` bytes at `piece` in place (the kRoom bytes in front of
  /// it may be used) and returns what may go out now; nothing once a NUL
  /// byte was met. Where it removed goes to `removals`, when given, placed
  /// in all the cleaned text given out since the table began.
  std::string_view Clean(char* piece, std::size_t n, Removals* removals = nullptr);
  /// As Clean, but the cleaned text goes to `dst`, which has room for
  /// kRoom + n + kCleanSlack bytes: in one pass, each byte read and written
  /// once, where Clean moves it in place and a caller copies it again.
  /// Returns the bytes written there; 0 once a NUL byte was met.
  std::size_t CleanInto(char* piece, std::size_t n, char* dst);
  /// What was held back, once the table has ended.
  std::string_view Finish() const { return {held_, heldSize_}; }
  /// Where the first NUL byte stood among all the bytes given, or kNoNul.
  std::uint64_t nul() const { return nul_; }

 private:
  // A piece with what was held back in front of it, and how much of its
  // end may begin a header.
  struct Begun {
    char* text;
    std::size_t n, held, begun;
    std::uint64_t start;
  };
  Begun Begin(char* piece, std::size_t n);
  // Whether the cleaning met a NUL byte at `nul`; it stops there for good.
  bool NulAt(const Begun& b, std::size_t nul);
  // Holds back the commas that end the `w` cleaned bytes at `out`, counted
  // in `commas`, and the header's beginning; what may go out now.
  std::size_t Hold(const Begun& b, const char* out, std::size_t w, std::size_t& commas);

  char held_[kRoom] = {};
  std::size_t heldSize_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t out_ = 0;  // cleaned bytes given out
  std::uint64_t nul_ = kNoNul;
};

/// One table as it is merged: its bytes, in pieces cut anywhere, decoded
/// (TextDecoder) and cleaned (TableCleaner), the cleaned text handed to
/// `out(std::string_view)` as it comes. Text that is not converted is the
/// table's bytes, which are no text when they hold a NUL byte (a workbook,
/// an image, UTF-16 without its mark). Reusable: Start begins a table.
class TableText {
 public:
  /// Bytes that must be free in front of every piece after the first.
  static constexpr std::size_t kRoom = TextDecoder::kRoom;

  /// Begins a table. Without `clean`, the text goes to the tap alone, and
  /// only up to a NUL byte, which still makes it no text: for a reader that
  /// wants what the merge reads, not what it writes. With `removals`, the
  /// cleaning says there where it removed bytes (TableCleaner::Clean), and
  /// the text goes on in runs of at most kMarkedRun bytes, each to the tap
  /// and then, cleaned, to `out`, so that the removals of one run are few:
  /// `out` takes them and clears them.
  void Start(bool clean = true, Removals* removals = nullptr) {
    decoder_.Start();
    cleaner_ = TableCleaner();
    error_.clear();
    clean_ = clean;
    removals_ = removals;
    fed_ = 0;
  }
  static constexpr std::size_t kMarkedRun = std::size_t{64} << 10;
  /// False when the table is no text: error() says why and where. `tap`,
  /// when given, sees each run of decoded text before it is cleaned.
  template <class Out, class Tap>
  bool Clean(char* piece, std::size_t n, Out&& out, Tap&& tap) {
    Forward<Out, Tap> forward(*this, out, tap);
    return decoder_.Decode(piece, n, forward);
  }
  template <class Out>
  bool Clean(char* piece, std::size_t n, Out&& out) {
    return Clean(piece, n, out, NoTap{});
  }
  /// The cleaned text written straight into the output's buffer.
  template <class Tap>
  bool Clean(char* piece, std::size_t n, Output& out, Tap&& tap) {
    Into<Tap> into(*this, out, tap);
    return decoder_.Decode(piece, n, into);
  }
  /// After the table's last byte.
  template <class Out, class Tap>
  bool Finish(Out&& out, Tap&& tap) {
    Forward<Out, Tap> forward(*this, out, tap);
    if (!decoder_.Finish(forward)) return false;
    out(cleaner_.Finish());
    return true;
  }
  template <class Out>
  bool Finish(Out&& out) {
    return Finish(out, NoTap{});
  }
  template <class Tap>
  bool Finish(Output& out, Tap&& tap) {
    Into<Tap> into(*this, out, tap);
    if (!decoder_.Finish(into)) return false;
    out.Append(cleaner_.Finish());
    return true;
  }
  /// Where text byte `at` stood in the table, for text that is not converted.
  std::uint64_t TableOffset(std::uint64_t at) const { return decoder_.TableOffset(at); }
  TextDecoder::Form form() const { return decoder_.form(); }
  const std::string& error() const { return error_.empty() ? decoder_.error() : error_; }

 private:
  static_assert(TextDecoder::kRoom >= TableCleaner::kRoom);

  struct NoTap {
    void operator()(const char*, std::size_t) const {}
  };

  template <class Out, class Tap>
  class Forward final : public TextSink {
   public:
    Forward(TableText& table, Out& out, Tap& tap) : table_(table), out_(out), tap_(tap) {}
    bool Text(char* text, std::size_t n) override {
      if (!table_.clean_) {
        const void* nul = std::memchr(text, '\0', n);
        const std::size_t k = nul == nullptr ? n : static_cast<const char*>(nul) - text;
        tap_(static_cast<const char*>(text), k);
        table_.fed_ += k;
        return nul == nullptr || table_.NulFound(table_.fed_);
      }
      // A run cut in two is cleaned as the whole: each part after the first
      // has the end of the part before in front of it as its room.
      const std::size_t step = table_.removals_ != nullptr ? kMarkedRun : n;
      for (std::size_t at = 0; at < n; at += step) {
        const std::size_t k = std::min(step, n - at);
        tap_(static_cast<const char*>(text + at), k);
        const std::string_view cleaned = table_.cleaner_.Clean(text + at, k, table_.removals_);
        if (table_.cleaner_.nul() != TableCleaner::kNoNul) return table_.NulFound(table_.cleaner_.nul());
        out_(cleaned);
      }
      return true;
    }

   private:
    TableText& table_;
    Out& out_;
    Tap& tap_;
  };

  template <class Tap>
  class Into final : public TextSink {
   public:
    Into(TableText& table, Output& out, Tap& tap) : table_(table), out_(out), tap_(tap) {}
    bool Text(char* text, std::size_t n) override {
      tap_(static_cast<const char*>(text), n);
      const std::size_t w = table_.cleaner_.CleanInto(text, n, out_.Room(TableCleaner::kRoom + n + kCleanSlack));
      if (table_.cleaner_.nul() != TableCleaner::kNoNul) return table_.NulFound(table_.cleaner_.nul());
      out_.Commit(w);
      return true;
    }

   private:
    TableText& table_;
    Output& out_;
    Tap& tap_;
  };

  bool NulFound(std::uint64_t at);

  TextDecoder decoder_;
  TableCleaner cleaner_;
  std::string error_;
  bool clean_ = true;
  Removals* removals_ = nullptr;
  std::uint64_t fed_ = 0;  // text handed to the tap, when not cleaned
};

}  // namespace lexiweave

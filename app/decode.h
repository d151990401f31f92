// A table's bytes as editors save them, turned into the text that is merged.
// Excel's "CSV UTF-8" begins every file with a byte-order mark, and its
// "Unicode text" is UTF-16: merged as bytes, the one breaks the header line
// and the other fills a UTF-8 file with NUL bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace lexiweave {

/// Where decoded text goes, a run at a time.
class TextSink {
 public:
  /// Takes `n` bytes of text at `text`, which the sink may change in place;
  /// in front of every run but the first, TextDecoder::kRoom bytes are free
  /// for it too. False stops the decoding.
  virtual bool Text(char* text, std::size_t n) = 0;

 protected:
  ~TextSink() = default;
};

/// The reason a table is no text: `what`, where it stood, and what to do.
std::string NotTextReason(const char* what, std::uint64_t at);

/// Turns a table's bytes, given in pieces cut anywhere, into UTF-8 text. A
/// table that begins with a UTF-8 byte-order mark is its bytes without the
/// mark; one that begins with a UTF-16 mark (FF FE little-endian, FE FF
/// big-endian) is converted, without the mark; any other table is its own
/// text, byte for byte, whatever its encoding. Converted text must be valid
/// UTF-16 without U+0000: anything else stops the decoding with a reason
/// that names the byte offset in the table.
class TextDecoder {
 public:
  /// Bytes that must be free in front of every piece after the first.
  static constexpr std::size_t kRoom = 16;

  /// How the table's text is stored, as its first bytes tell.
  enum class Form {
    kUnknown,  ///< too few bytes seen yet
    kBytes,    ///< as it is, perhaps behind a UTF-8 mark
    kUtf16Le,
    kUtf16Be,
  };

  TextDecoder();
  ~TextDecoder();
  TextDecoder(const TextDecoder&) = delete;
  TextDecoder& operator=(const TextDecoder&) = delete;

  /// Forgets the table before, for the next one.
  void Start();
  /// Decodes the next `n` bytes of the table at `piece`, which may be
  /// changed, and hands their text to `sink`. False when the table is no
  /// text (error() says why) or the sink stopped.
  bool Decode(char* piece, std::size_t n, TextSink& sink);
  /// After the table's last byte: hands on what was held back, or fails
  /// when the table ends inside a UTF-16 code unit or pair.
  bool Finish(TextSink& sink);

  Form form() const { return form_; }
  /// Where text byte `at` stood in the table: text that is not converted is
  /// the table's bytes behind its mark.
  std::uint64_t TableOffset(std::uint64_t at) const { return at + mark_; }
  /// Why the table is no text; empty while it is.
  const std::string& error() const { return error_; }

 private:
  bool Decide(bool last);
  template <bool kBigEndian>
  bool Utf16(unsigned char* in, std::size_t n, TextSink& sink);
  bool Fail(const char* what, std::uint64_t at);

  Form form_ = Form::kUnknown;
  std::uint64_t mark_ = 0;  // bytes of the byte-order mark
  // The table's first bytes while they may still be the beginning of a mark.
  char start_[kRoom + 3] = {};
  std::size_t startSize_ = 0;
  // UTF-16: bytes of a code unit or pair that the next piece completes, and
  // the table offset of the first of them.
  unsigned char carry_[3] = {};
  std::size_t carrySize_ = 0;
  std::uint64_t at_ = 0;
  std::unique_ptr<char[]> out_;  // converted text, kRoom free in front
  std::string error_;
};

/// Follows text, given in pieces cut anywhere, to the first place where it
/// stops being UTF-8: a byte that begins no sequence, a sequence cut short,
/// an overlong form, a surrogate or a code point beyond U+10FFFF.
class Utf8Check {
 public:
  static constexpr std::uint64_t kValid = UINT64_MAX;

  /// With AVX2 where the processor has it (for the tests: never, with
  /// `simd` false), thirty-two bytes are found valid at a time; the first
  /// fault is found where it is all the same.
  explicit Utf8Check(bool simd = true);
  void Start() { *this = Utf8Check(simd_); }
  /// Checks the next `n` bytes; once a fault is found, nothing more.
  void Check(const char* text, std::size_t n);
  /// At the text's end: a sequence still open is a fault too.
  void Finish();
  /// Where the sequence with the first fault began, counted over all the
  /// bytes given; kValid while there is none.
  std::uint64_t fault() const { return fault_; }

 private:
  bool Tail(const unsigned char* b, std::size_t& i, std::size_t n);

  bool simd_ = true;

  std::uint64_t at_ = 0;     // bytes given before the piece in hand
  std::uint64_t begun_ = 0;  // where the open sequence began
  unsigned need_ = 0;        // its bytes still to come
  unsigned char lo_ = 0x80, hi_ = 0xBF;  // what the next of them may be
  std::uint64_t fault_ = kValid;
};

}  // namespace lexiweave

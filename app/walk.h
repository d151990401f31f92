// The walk over the table folders, and a table read through to its end: what
// a merge and a check share, so that both see the very same tables.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "app/clean.h"
#include "app/read_ahead.h"
#include "env/fs_ops.h"

namespace lexiweave {

/// Shorter texts are too small to be a table and are left out.
inline constexpr std::size_t kMaxSkippedLength = 8;

/// The tables of the walk, folder by folder, each folder opened beneath
/// the base folder and listed as it is reached: every sub-folder but "log"
/// and "vv", every file in it whose name holds no ".meta".
class Walk {
 public:
  /// `folders` are the names of the folders in `base`, as listed.
  Walk(std::shared_ptr<Folder> base, std::vector<std::string> folders);
  /// The next step, as ReadAhead::Walk wants it.
  bool Next(Table& t);

 private:
  std::shared_ptr<Folder> base_;
  std::vector<std::string> folders_;
  std::size_t folder_ = 0;
  std::shared_ptr<Folder> dir_;  // the folder in hand
  std::vector<std::string> files_;
  std::size_t file_ = 0;
};

/// Whether the walk's step `t` is a table that is read on: not a folder
/// that could not be listed, not a table that could not be opened, and
/// longer than kMaxSkippedLength or not read to its end yet.
inline bool IsReadOn(const Table& t) {
  return !t.failure && (t.file || t.text.size() > kMaxSkippedLength);
}

/// Decodes and cleans the table `t` whose beginning is read (TableText),
/// reading the rest a piece at a time into `piece`; the cleaned text goes
/// to `out`, the decoded text to `tap` (without `clean`, to `tap` alone),
/// and where the cleaning removed bytes to `removals`, when given.
/// False, with t.failure set, when a read failed or the table is no text.
template <class Out, class Tap>
bool ReadTable(Table& t, TableText& text, Buffer& piece, Out&& out, Tap&& tap, bool clean = true,
               Removals* removals = nullptr) {
  text.Start(clean, removals);
  bool isText = text.Clean(t.text.data(), t.text.size(), out, tap);
  if (isText && t.file) {
    piece.Reserve(TableText::kRoom + kPiece);
    char* const at = piece.data() + TableText::kRoom;
    Failure f;
    while (true) {
      std::size_t got = 0;
      if (!t.file->Read(at, kPiece, got, f)) {
        t.failure = std::move(f);
        return false;
      }
      if (got == 0) break;
      if (!text.Clean(at, got, out, tap)) {
        isText = false;
        break;
      }
    }
  }
  if (isText && text.Finish(out, tap)) return true;
  // Said as a failed read: the bytes were read, but they are not a table.
  t.failure = Failure{"read", FilePath("./" + t.folder, t.fileName), {}, text.error()};
  return false;
}

}  // namespace lexiweave

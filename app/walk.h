// The walk over the table folders, and a table read through to its end: what
// a merge and a check share, so that both see the very same tables.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/clean.h"
#include "app/read_ahead.h"
#include "env/fs_ops.h"

namespace lexiweave {

static_assert(kSlotRoom >= TableText::kRoom, "a table's buffer has the cleaning's room in front");

/// Shorter texts are too small to be a table and are left out.
inline constexpr std::size_t kMaxSkippedLength = 8;

/// The tables of the walk, folder by folder, each folder opened beneath
/// the base folder and listed: every sub-folder but "log" and "vv", every
/// file in it whose name holds no ".meta". The next folders are opened and
/// listed ahead, on a thread of their own, while the tables of the one in
/// hand are read: where every listing waits on the storage, the walk need
/// not.
class Walk {
 public:
  /// `folders` are the names of the folders in `base`, as listed.
  Walk(std::shared_ptr<Folder> base, std::vector<std::string> folders);
  ~Walk();
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;
  /// The next step, as ReadAhead::Walk wants it.
  bool Next(Table& t);

 private:
  // A folder opened and listed, or why it could not be.
  struct Listed {
    std::size_t index = 0;  // in `folders_`
    bool again = false;     // to be listed again in its turn: no descriptor was to be had
    std::string name;
    std::shared_ptr<Folder> dir;
    Listing files;
    std::size_t bytes = 0;  // of the names
  };
  Listed List(std::size_t folder) const;
  static bool NoDescriptorFor(const Listed& l);
  void ListAhead();
  bool NextFolder(Listed& next);

  std::shared_ptr<Folder> base_;
  std::vector<std::string> folders_;
  std::size_t folder_ = 0;  // the next folder to take up
  std::shared_ptr<Folder> dir_;  // the folder in hand
  std::string name_;
  Listing files_;
  std::size_t file_ = 0;

  // The folders listed ahead, in walk order, and the thread that lists them.
  std::mutex mutex_;
  std::condition_variable listed_;  // a folder was listed, or the lister is done
  std::condition_variable taken_;   // a folder was taken, or the walk is over
  std::deque<Listed> ahead_;
  std::size_t aheadBytes_ = 0;  // names held in `ahead_`
  std::size_t foldersAhead_ = 1;  // listed ahead at most
  bool stop_ = false;
  bool listing_ = false;  // the lister runs
  std::exception_ptr error_;  // met by the lister
  std::thread lister_;
};

/// Whether the walk's step `t` is a table that is read on: not a folder
/// that could not be listed, not a table that could not be opened, and
/// longer than kMaxSkippedLength or not read to its end yet.
inline bool IsReadOn(const Table& t) {
  return !t.failure && (t.file || t.text.size() > kMaxSkippedLength);
}

/// Decodes and cleans the table `t` whose beginning is read (TableText),
/// reading the rest a buffer at a time into its own buffer of the window;
/// the cleaned text goes to `out`, the decoded text to `tap` (without
/// `clean`, to `tap` alone), and where the cleaning removed bytes to
/// `removals`, when given. False, with t.failure set, when a read failed or
/// the table is no text.
template <class Out, class Tap>
bool ReadTable(Table& t, TableText& text, Out&& out, Tap&& tap, bool clean = true,
               Removals* removals = nullptr) {
  text.Start(clean, removals);
  bool isText = text.Clean(t.text.data(), t.text.size(), out, tap);
  if (isText && t.file) {
    char* const at = t.text.data();
    const std::size_t room = t.text.capacity();
    Failure f;
    while (true) {
      std::size_t got = 0;
      if (!t.file->Read(at, room, got, f)) {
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

#include "app/walk.h"

#include <algorithm>
#include <system_error>

#include "env/sys.h"

namespace lexiweave {
namespace {

// How far the listings go ahead: a few folders, and while their names take
// little room (a folder may hold a great many files).
constexpr std::size_t kFoldersAhead = 4;
constexpr std::size_t kNamesAhead = std::size_t{1} << 20;

bool Skipped(const std::string& folder) { return folder == "log" || folder == "vv"; }

}  // namespace

Walk::Walk(std::shared_ptr<Folder> base, std::vector<std::string> folders)
    : base_(std::move(base)), folders_(std::move(folders)) {
  // Each folder listed ahead holds a descriptor until its tables are read:
  // at a low limit (ulimit -n), and with descriptors its starter left open,
  // fewer, so that the tables have some to be opened with.
  const std::size_t spare = sys::SpareDescriptors();
  foldersAhead_ = std::clamp<std::size_t>(spare > 6 ? (spare - 6) / 2 : 1, 1, kFoldersAhead);
  try {
    listing_ = true;
    lister_ = std::thread([this] { ListAhead(); });
  } catch (const std::system_error&) {
    // No thread to be had: each folder is listed when the walk reaches it.
    listing_ = false;
  }
}

Walk::~Walk() {
  if (!lister_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  taken_.notify_all();
  lister_.join();
}

bool Walk::NoDescriptorFor(const Listed& l) {
  return l.files.failure && NoDescriptor(l.files.failure->code);
}

Walk::Listed Walk::List(std::size_t folder) const {
  Listed out;
  out.index = folder;
  out.name = folders_[folder];
  Failure f;
  out.dir = base_->OpenDir(out.name, f);
  out.files = out.dir ? out.dir->ReadDir(1) : Listing{{}, std::move(f)};
  if (out.files.failure) out.dir.reset();
  for (const std::string& n : out.files.names) out.bytes += n.size();
  return out;
}

void Walk::ListAhead() {
  std::unique_lock<std::mutex> lock(mutex_);
  try {
    for (std::size_t k = 0; k < folders_.size(); ++k) {
      if (Skipped(folders_[k])) continue;
      taken_.wait(lock, [this] {
        return stop_ || ahead_.empty() || (ahead_.size() < foldersAhead_ && aheadBytes_ < kNamesAhead);
      });
      if (stop_) break;
      lock.unlock();
      Listed next = List(k);
      lock.lock();
      // No descriptor to be had: the folders listed ahead hold some, which
      // come back as the walk takes them. Listed again once it has taken
      // them all; and then, should there still be none, in its own turn.
      while (NoDescriptorFor(next) && !ahead_.empty() && !stop_) {
        taken_.wait(lock, [this] { return stop_ || ahead_.empty(); });
        if (stop_) break;
        lock.unlock();
        next = List(k);
        lock.lock();
      }
      if (stop_) break;
      next.again = NoDescriptorFor(next);
      aheadBytes_ += next.bytes;
      ahead_.push_back(std::move(next));
      listed_.notify_one();
    }
  } catch (...) {
    // Most likely memory for a listing: the walk meets it in its turn.
    if (!lock.owns_lock()) lock.lock();
    error_ = std::current_exception();
  }
  listing_ = false;
  listed_.notify_one();
}

// The next folder to walk, listed; false after the last.
bool Walk::NextFolder(Listed& next) {
  if (!lister_.joinable()) {
    while (folder_ < folders_.size() && Skipped(folders_[folder_])) ++folder_;
    if (folder_ == folders_.size()) return false;
    next = List(folder_++);
    return true;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  listed_.wait(lock, [this] { return !ahead_.empty() || !listing_; });
  if (ahead_.empty()) {
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return false;
  }
  next = std::move(ahead_.front());
  ahead_.pop_front();
  aheadBytes_ -= next.bytes;
  taken_.notify_one();
  if (next.again) {
    // The folder in hand is given back by now: one descriptor more.
    lock.unlock();
    next = List(next.index);
  }
  return true;
}

bool Walk::Next(Table& t) {
  while (true) {
    if (file_ < files_.names.size()) {
      const std::size_t i = file_++;
      const std::string& fileName = files_.names[i];
      if (StrContain(fileName, ".meta")) continue;
      t.folder = name_;
      t.fileName = fileName;
      t.kind = files_.kind(i);
      t.dir = dir_;
      return true;
    }
    // Done with the folder in hand: its handle goes with its last table.
    dir_.reset();
    files_ = Listing();
    file_ = 0;
    Listed next;
    if (!NextFolder(next)) return false;
    name_ = std::move(next.name);
    if (next.files.failure) {
      t.folder = name_;
      t.failure = std::move(next.files.failure);
      return true;
    }
    dir_ = std::move(next.dir);
    files_ = std::move(next.files);
  }
}

}  // namespace lexiweave

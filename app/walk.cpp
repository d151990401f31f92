#include "app/walk.h"

namespace lexiweave {

Walk::Walk(std::shared_ptr<Folder> base, std::vector<std::string> folders)
    : base_(std::move(base)), folders_(std::move(folders)) {}

bool Walk::Next(Table& t) {
  while (true) {
    if (file_ < files_.size()) {
      const std::string& fileName = files_[file_++];
      if (StrContain(fileName, ".meta")) continue;
      t.folder = folders_[folder_ - 1];
      t.fileName = fileName;
      t.dir = dir_;
      return true;
    }
    // Done with the folder in hand: its handle goes with its last table.
    dir_.reset();
    files_.clear();
    file_ = 0;
    if (folder_ == folders_.size()) return false;
    const std::string& folder = folders_[folder_++];
    if (folder == "log" || folder == "vv") continue;
    Failure f;
    dir_ = base_->OpenDir(folder, f);
    Listing files = dir_ ? dir_->ReadDir(1) : Listing{{}, std::move(f)};
    if (files.failure) {
      dir_.reset();
      t.folder = folder;
      t.failure = std::move(files.failure);
      return true;
    }
    files_ = std::move(files.names);
  }
}

}  // namespace lexiweave

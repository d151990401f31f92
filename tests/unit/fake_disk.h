// A file system in memory for the merge driver, and a console that records.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "env/fs_ops.h"
#include "env/log.h"

namespace lexiweave::testing {

/// A test parameter that stands for fetching through a ring, where the
/// others are numbers of workers.
inline constexpr unsigned kThroughRing = 1000;

/// Table folders and their files; records every call in order. Tables may
/// be read on other threads, so the record is guarded.
class FakeDisk final : public Disk {
 public:
  /// Adds `folder/name` with `text`; a folder with no files comes from Folder.
  void File(const std::string& folder, const std::string& name, const std::string& text) {
    folders_[folder][name] = text;
  }
  void Folder(const std::string& folder) { folders_[folder]; }
  /// The table cannot be opened.
  void Unreadable(const std::string& folder, const std::string& name) {
    File(folder, name, "");
    unreadable_.insert(folder + "/" + name);
  }
  /// The table's read fails once `bytes` of it have been handed out.
  void BreaksAfter(const std::string& folder, const std::string& name, std::size_t bytes) {
    breaks_[folder + "/" + name] = bytes;
  }
  /// The folder cannot be listed ("" for the base folder).
  void Unlistable(const std::string& folder) { unlistable_.insert(folder); }
  /// Reads hand out at most this many bytes at a time.
  void ShortReads(std::size_t bytes) { readSize_ = bytes; }
  /// The output fails at `op` ("open", "write" once `bytes` were written,
  /// "flush" or "rename" when it is finished).
  void FailOutput(const std::string& op, std::size_t bytes = 0) {
    failOp_ = op;
    failAfter_ = bytes;
  }
  /// Keeps no record of the calls, nor the output's bytes (only their
  /// count), which would grow with the tree.
  void Quiet() { quiet_ = true; }
  /// The output is written in place, as a FIFO is: what is written is
  /// delivered at once, to `written`.
  void InPlaceOutput() { inPlace_ = true; }
  /// Only the output `key` (a table's "folder/name", or the output's name)
  /// fails at `op`, as FailOutput says; the others are written.
  void FailOutputOf(const std::string& key, const std::string& op) {
    failKey_ = key;
    FailOutput(op);
  }
  /// Once the table has been opened, it holds `text`: what was opened
  /// keeps the old text, the next opening gets the new.
  void ChangesAfterOpen(const std::string& folder, const std::string& name, const std::string& text) {
    changes_[folder + "/" + name] = text;
  }
  /// Once the table has been opened, it is gone: the next opening fails.
  void GoneAfterOpen(const std::string& folder, const std::string& name) {
    gone_[folder + "/" + name] = false;
  }
  /// A table as it is now: as made, or as an output replaced it.
  std::string Text(const std::string& folder, const std::string& name) {
    std::lock_guard<std::mutex> lock(filesMutex_);
    return folders_.at(folder).at(name);
  }

  std::shared_ptr<lexiweave::Folder> OpenBase(Failure&) override {
    return std::make_shared<Dir>(*this, "./");
  }

  /// Tables are fetched through a ring of the tests' own (fake_ring.h),
  /// which ends them in another order than they were started and gives,
  /// where told, every answer a system's ring may give.
  void UseRing(std::function<std::unique_ptr<Fetcher>(FakeDisk&)> make) { ring_ = std::move(make); }
  std::unique_ptr<Fetcher> Ring(unsigned) override { return ring_ ? ring_(*this) : nullptr; }

  /// The folder a ring's open names by its handle, and its path.
  std::string FolderOf(std::intptr_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    return handle >= 0 && static_cast<std::size_t>(handle) < handles_.size() ? handles_[handle] : "";
  }
  /// What a ring's open of `name` in the folder `path` gives: 0 and the
  /// table's text, or the error of a table that is missing or unreadable.
  /// Recorded as a read.
  /// A table that changes once opened gives its old text in `own`.
  int Contents(const std::string& path, const std::string& name, const std::string*& text,
               std::string& own) {
    Record("ReadFile " + path + " " + name);
    const std::string folder = path.substr(2);
    const std::string key = folder + "/" + name;
    if (unreadable_.count(key) != 0) return EACCES;
    std::lock_guard<std::mutex> lock(filesMutex_);
    const auto gone = gone_.find(key);
    if (gone != gone_.end() && std::exchange(gone->second, true)) return ENOENT;
    const auto f = folders_.find(folder);
    if (f == folders_.end()) return ENOENT;
    const auto t = f->second.find(name);
    if (t == f->second.end()) return ENOENT;
    text = &t->second;
    const auto change = changes_.find(key);
    if (change != changes_.end()) {
      own = t->second;
      t->second = change->second;
      changes_.erase(change);
      text = nullptr;
    }
    return 0;
  }
  /// Where a table's reads fail, or npos.
  std::size_t BreakOf(const std::string& path, const std::string& name) const {
    const auto broken = breaks_.find(path.substr(2) + "/" + name);
    return broken == breaks_.end() ? std::string::npos : broken->second;
  }

  // What the folders of the walk do, each by its path.
  Listing ReadDir(std::string_view path, std::int64_t types) {
    Record("ReadDir " + std::string(path) + " " + std::to_string(types));
    Listing dir;
    const std::string folder(path.substr(2));
    if (unlistable_.count(folder) != 0) {
      dir.failure = Failure{"list", NowDir + std::string(path), Denied(), {}};
      return dir;
    }
    if (path == "./" && types == 2) {
      for (const auto& [name, files] : folders_) dir.names.push_back(name);
    } else if (types == 1) {
      const auto it = folders_.find(folder);
      if (it != folders_.end()) {
        for (const auto& [name, text] : it->second) {
          dir.names.push_back(name);
          dir.kinds.push_back(EntryKind::kFile);
        }
      }
    }
    return dir;
  }

  std::unique_ptr<TableFile> ReadFile(std::string_view path, std::string_view fileName,
                                      Failure& f) {
    const std::string folder(path.substr(2));
    const std::string key = folder + "/" + std::string(fileName);
    Record("ReadFile " + std::string(path) + " " + std::string(fileName));
    f.path = NowDir + std::string(path) + "/" + std::string(fileName);
    if (unreadable_.count(key) != 0) {
      f.op = "open";
      f.code = Denied();
      return nullptr;
    }
    const auto broken = breaks_.find(key);
    const std::string* text = nullptr;
    std::string changed;
    {
      std::lock_guard<std::mutex> lock(filesMutex_);
      const auto gone = gone_.find(key);
      if (gone != gone_.end() && std::exchange(gone->second, true)) {
        f.op = "open";
        f.code = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
      }
      std::string& stored = folders_.at(folder).at(std::string(fileName));
      text = &stored;
      const auto change = changes_.find(key);
      if (change != changes_.end()) {
        // The table read now is the old text; what is stored from now on,
        // the new one.
        changed = stored;
        stored = change->second;
        changes_.erase(change);
      }
    }
    return std::make_unique<Table>(changed.empty() ? text : nullptr, std::move(changed), readSize_,
                                   broken == breaks_.end() ? std::string::npos : broken->second,
                                   f.path);
  }

  std::unique_ptr<OutputFile> WriteFile(std::string_view path, std::string_view fileName,
                                        Failure& f) {
    Record("WriteFile " + std::string(path) + " " + std::string(fileName));
    f.path = NowDir + std::string(path) + "/" + std::string(fileName);
    // A table's folder is "./" and its name; the merged file's path is "".
    const std::string folder = path.size() > 2 ? std::string(path.substr(2)) : std::string();
    const std::string key = folder.empty() ? std::string(fileName) : folder + "/" + std::string(fileName);
    const bool fails = failKey_.empty() || failKey_ == key;
    if (fails && failOp_ == "open") {
      f.op = "open";
      f.code = Denied();
      return nullptr;
    }
    if (inPlace_) written[key].clear();
    return std::make_unique<Output>(*this, key, folder, std::string(fileName), fails ? failOp_ : "");
  }

  /// The calls in the order they came.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  /// Finished outputs by name (a table's as "folder/name"), and what an
  /// output in place was given.
  std::map<std::string, std::string> written;

 private:
  static std::error_code Denied() { return std::make_error_code(std::errc::permission_denied); }

  // A folder of the walk: every call goes to the disk, by the folder's path.
  class Dir final : public lexiweave::Folder {
   public:
    Dir(FakeDisk& disk, std::string path) : lexiweave::Folder(std::move(path)), disk_(disk) {
      std::lock_guard<std::mutex> lock(disk_.mutex_);
      handle_ = static_cast<std::intptr_t>(disk_.handles_.size());
      disk_.handles_.push_back(this->path());
    }
    using lexiweave::Folder::ReadFile;
    Listing ReadDir(std::int64_t types) override { return disk_.ReadDir(path(), types); }
    std::shared_ptr<lexiweave::Folder> OpenDir(std::string_view name, Failure&) override {
      return std::make_shared<Dir>(disk_, "./" + std::string(name));
    }
    std::unique_ptr<TableFile> ReadFile(std::string_view fileName, EntryKind, Failure& f) override {
      return disk_.ReadFile(path(), fileName, f);
    }
    std::intptr_t handle() const override { return disk_.ring_ ? handle_ : -1; }
    std::unique_ptr<OutputFile> WriteFile(std::string_view path, std::string_view fileName,
                                          Failure& f) override {
      return disk_.WriteFile(path, fileName, f);
    }

   private:
    FakeDisk& disk_;
    std::intptr_t handle_ = -1;
  };

  class Table final : public TableFile {
   public:
    // The table's text stays where the disk keeps it: a copy each would
    // be memory the run does not hold.
    Table(const std::string* text, std::string own, std::size_t readSize, std::size_t breaksAt,
          std::string path)
        : own_(std::move(own)), text_(text != nullptr ? *text : own_), readSize_(readSize),
          breaksAt_(breaksAt), path_(std::move(path)) {}
    bool Read(char* buf, std::size_t n, std::size_t& got, Failure& f) override {
      if (at_ >= breaksAt_) {
        f = Failure{"read", path_, std::make_error_code(std::errc::io_error), {}};
        return false;
      }
      got = std::min({n, readSize_, text_.size() - at_, breaksAt_ - at_});
      std::memcpy(buf, text_.data() + at_, got);
      at_ += got;
      return true;
    }
    bool Seek(std::uint64_t at, Failure&) override {
      at_ = static_cast<std::size_t>(std::min<std::uint64_t>(at, text_.size()));
      return true;
    }

   private:
    std::string own_;  // a text that has changed since, or nothing
    const std::string& text_;
    std::size_t readSize_;
    std::size_t breaksAt_;
    std::string path_;
    std::size_t at_ = 0;
  };

  class Output final : public OutputFile {
   public:
    Output(FakeDisk& disk, std::string key, std::string folder, std::string name, std::string failOp)
        : disk_(disk), name_(std::move(key)), folder_(std::move(folder)), file_(std::move(name)),
          failOp_(std::move(failOp)) {}
    bool inPlace() const override { return disk_.inPlace_; }
    bool Write(std::uint64_t at, std::string_view data, Failure& f) override {
      if (failOp_ == "write" && at + data.size() > disk_.failAfter_) {
        f = Failure{"write", {}, std::make_error_code(std::errc::no_space_on_device), {}};
        return false;
      }
      if (disk_.inPlace_) {
        disk_.written[name_] += data;
        return true;
      }
      if (disk_.quiet_) {
        size_ = std::max<std::uint64_t>(size_, at + data.size());
        return true;
      }
      if (text_.size() < at + data.size()) text_.resize(at + data.size());
      text_.replace(at, data.size(), data);
      return true;
    }
    bool Flush(std::uint64_t size, bool cut, Failure& f) override {
      if (failOp_ == "flush") {
        f = Failure{"flush", {}, std::make_error_code(std::errc::io_error), {}};
        return false;
      }
      if (cut) text_.resize(size);
      return true;
    }
    bool Place(Failure& f) override {
      if (failOp_ == "rename") {
        f = Failure{"rename", {}, std::make_error_code(std::errc::permission_denied), {}};
        return false;
      }
      if (disk_.inPlace_) return true;
      disk_.written[name_] = disk_.quiet_ ? std::to_string(size_) + " bytes" : text_;
      // A table replaced is what the next reading finds.
      if (!folder_.empty()) {
        std::lock_guard<std::mutex> lock(disk_.filesMutex_);
        disk_.folders_.at(folder_)[file_] = text_;
      }
      return true;
    }

   private:
    FakeDisk& disk_;
    std::string name_;
    std::string folder_, file_;
    std::string failOp_;
    std::string text_;
    std::uint64_t size_ = 0;  // written, when quiet
  };

  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!quiet_) calls_.push_back(std::move(call));
  }

  std::map<std::string, std::map<std::string, std::string>> folders_;
  std::set<std::string> unreadable_;
  std::set<std::string> unlistable_;
  std::map<std::string, std::size_t> breaks_;
  std::size_t readSize_ = std::string::npos;
  std::string failOp_;
  std::string failKey_;
  std::map<std::string, std::string> changes_;
  std::map<std::string, bool> gone_;  // whether it was opened
  std::mutex filesMutex_;  // the tables' texts, which readers on other threads take
  std::size_t failAfter_ = 0;
  bool inPlace_ = false;
  bool quiet_ = false;
  std::function<std::unique_ptr<Fetcher>(FakeDisk&)> ring_;
  std::vector<std::string> handles_;  // of the folders opened, by their handles
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// Gives `d` a ring of the tests' own that scrambles the order tables end
/// in (fake_ring.h).
void UseScrambledRing(FakeDisk& d);

/// The workers a run of `d` takes for a test's parameter: for
/// kThroughRing, none, and `d` hands out a ring.
inline unsigned WorkersFor(FakeDisk& d, unsigned param) {
  if (param != kThroughRing) return param;
  UseScrambledRing(d);
  return 0;
}

/// Records the console lines while it lives.
class RecordingConsole final : public Console {
 public:
  RecordingConsole() : previous_(SwapConsole(this)) {}
  RecordingConsole(const RecordingConsole&) = delete;
  RecordingConsole& operator=(const RecordingConsole&) = delete;
  ~RecordingConsole() { SwapConsole(previous_); }

  LogResult Write(std::string_view line) override {
    lines.emplace_back(line);
    return {static_cast<std::int64_t>(line.size()), 0};
  }

  std::vector<std::string> lines;

  /// What was printed, a line each, however many lines went in one write.
  std::vector<std::string> Split() const {
    std::string all;
    for (const std::string& l : lines) all += l;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size();) {
      const std::size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end == std::string::npos ? end : end + 1 - at));
      at = end == std::string::npos ? all.size() : end + 1;
    }
    return out;
  }

 private:
  Console* previous_;
};

}  // namespace lexiweave::testing

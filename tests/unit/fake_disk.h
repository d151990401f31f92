// A file system in memory for the merge driver, and a console that records.
#pragma once

#include <algorithm>
#include <cstring>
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

/// A test parameter that stands for reading through a loader, where the
/// others are numbers of workers.
inline constexpr unsigned kThroughLoader = 1000;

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

  /// Tables are opened through a loader that ends them in another order
  /// than they were started, a few at a time, as a ring of the system does.
  void UseLoader() { loader_ = true; }
  std::unique_ptr<TableLoader> Loader(unsigned) override {
    if (!loader_) return nullptr;
    return std::make_unique<ScrambledLoader>();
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
        for (const auto& [name, text] : it->second) dir.names.push_back(name);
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
    std::string text;
    {
      std::lock_guard<std::mutex> lock(filesMutex_);
      const auto gone = gone_.find(key);
      if (gone != gone_.end() && std::exchange(gone->second, true)) {
        f.op = "open";
        f.code = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
      }
      std::string& stored = folders_.at(folder).at(std::string(fileName));
      text = stored;
      const auto change = changes_.find(key);
      if (change != changes_.end()) {
        stored = change->second;
        changes_.erase(change);
      }
    }
    return std::make_unique<Table>(std::move(text), readSize_,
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

  class ScrambledLoader final : public TableLoader {
   public:
    void Start(lexiweave::Folder& dir, std::string_view fileName, char* buf, std::size_t n,
               std::uint64_t tag) override {
      started_.push_back({&dir, std::string(fileName), buf, n, tag});
    }
    void Wait(std::vector<Done>& done) override {
      // The last started first, and every other one of the rest, in turns.
      ++round_;
      std::vector<Started> keep;
      for (std::size_t i = started_.size(); i-- > 0;) {
        if (i + 1 == started_.size() || (i + round_) % 2 == 0) {
          done.push_back(Load(started_[i]));
        } else {
          keep.insert(keep.begin(), started_[i]);
        }
      }
      started_ = std::move(keep);
    }

   private:
    struct Started {
      lexiweave::Folder* dir;
      std::string name;
      char* buf;
      std::size_t n;
      std::uint64_t tag;
    };
    static Done Load(const Started& s) {
      Done d;
      d.tag = s.tag;
      Failure f;
      std::unique_ptr<TableFile> file = s.dir->ReadFile(s.name, f);
      if (!file) {
        d.failure = std::move(f);
        return d;
      }
      while (d.got < s.n) {
        std::size_t got = 0;
        if (!file->Read(s.buf + d.got, s.n - d.got, got, f)) {
          d.got = 0;
          d.failure = std::move(f);
          return d;
        }
        if (got == 0) return d;
        d.got += got;
      }
      d.file = std::move(file);
      return d;
    }
    std::vector<Started> started_;
    unsigned round_ = 0;
  };

  // A folder of the walk: every call goes to the disk, by the folder's path.
  class Dir final : public lexiweave::Folder {
   public:
    Dir(FakeDisk& disk, std::string path) : lexiweave::Folder(std::move(path)), disk_(disk) {}
    Listing ReadDir(std::int64_t types) override { return disk_.ReadDir(path(), types); }
    std::shared_ptr<lexiweave::Folder> OpenDir(std::string_view name, Failure&) override {
      return std::make_shared<Dir>(disk_, "./" + std::string(name));
    }
    std::unique_ptr<TableFile> ReadFile(std::string_view fileName, Failure& f) override {
      return disk_.ReadFile(path(), fileName, f);
    }
    std::unique_ptr<OutputFile> WriteFile(std::string_view path, std::string_view fileName,
                                          Failure& f) override {
      return disk_.WriteFile(path, fileName, f);
    }

   private:
    FakeDisk& disk_;
  };

  class Table final : public TableFile {
   public:
    Table(std::string text, std::size_t readSize, std::size_t breaksAt, std::string path)
        : text_(std::move(text)), readSize_(readSize), breaksAt_(breaksAt), path_(std::move(path)) {}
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
    std::string text_;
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
      disk_.written[name_] = text_;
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
  };

  void Record(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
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
  bool loader_ = false;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

/// The workers a run of `d` takes for a test's parameter: for
/// kThroughLoader, none, and `d` hands out a loader.
inline unsigned WorkersFor(FakeDisk& d, unsigned param) {
  if (param != kThroughLoader) return param;
  d.UseLoader();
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

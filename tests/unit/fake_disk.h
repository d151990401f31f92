// A file system in memory for the merge driver, and a console that records.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "env/fs_ops.h"
#include "env/log.h"

namespace lexiweave::testing {

/// Table folders and their files; records every call in order.
class FakeDisk final : public Disk {
 public:
  /// Adds `folder/name` with `text`; a folder with no files comes from Folder.
  void File(const std::string& folder, const std::string& name, const std::string& text) {
    folders_[folder][name] = text;
  }
  void Folder(const std::string& folder) { folders_[folder]; }
  void Unreadable(const std::string& folder, const std::string& name) {
    File(folder, name, "");
    unreadable_.insert(folder + "/" + name);
  }
  void FailWrites() { failWrites_ = true; }

  std::vector<std::string> ReadDir(std::string_view path, std::int64_t types) override {
    calls.push_back("ReadDir " + std::string(path) + " " + std::to_string(types));
    std::vector<std::string> names;
    if (path == "./" && types == 2) {
      for (const auto& [folder, files] : folders_) names.push_back(folder);
    } else if (types == 1) {
      const auto it = folders_.find(std::string(path.substr(2)));
      if (it != folders_.end()) {
        for (const auto& [name, text] : it->second) names.push_back(name);
      }
    }
    return names;
  }

  bool ReadFile(std::string_view path, std::string_view fileName, Text& str) override {
    const std::string folder(path.substr(2));
    calls.push_back("ReadFile " + std::string(path) + " " + std::string(fileName));
    if (unreadable_.count(folder + "/" + std::string(fileName)) != 0) {
      log("读文件异常:", Failure{"open", NowDir + std::string(path) + "/" + std::string(fileName),
                                 "Permission denied"});
      return false;
    }
    str.Append(folders_.at(folder).at(std::string(fileName)));
    return true;
  }

  bool WriteFile(std::string_view path, std::string_view fileName,
                 std::string_view data) override {
    calls.push_back("WriteFile " + std::string(path) + " " + std::string(fileName));
    if (failWrites_) {
      log("写文件异常:", Failure{"write", NowDir + std::string(path) + "/" + std::string(fileName),
                                 "No space left on device"});
      return false;
    }
    written[std::string(fileName)] = std::string(data);
    return true;
  }

  std::vector<std::string> calls;
  std::map<std::string, std::string> written;

 private:
  std::map<std::string, std::map<std::string, std::string>> folders_;
  std::set<std::string> unreadable_;
  bool failWrites_ = false;
};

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

 private:
  Console* previous_;
};

}  // namespace lexiweave::testing

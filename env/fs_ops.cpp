#include "env/fs_ops.h"

#include <algorithm>

#include "env/log.h"
#include "env/sys.h"

namespace lexiweave {

std::string NowDir;

namespace {

std::string JoinFile(std::string_view path, std::string_view fileName) {
  std::string full;
  full.reserve(NowDir.size() + path.size() + 1 + fileName.size());
  full += NowDir;
  full += path;
  full += '/';
  full += fileName;
  return full;
}

class Real final : public Disk {
 public:
  std::vector<std::string> ReadDir(std::string_view path, std::int64_t types) override {
    return lexiweave::ReadDir(path, types);
  }
  bool ReadFile(std::string_view path, std::string_view fileName, Text& str) override {
    return lexiweave::ReadFile(path, fileName, str);
  }
  bool WriteFile(std::string_view path, std::string_view fileName,
                 std::string_view data) override {
    return lexiweave::WriteFile(path, fileName, data);
  }
};

}  // namespace

std::vector<std::string> ReadDir(std::string_view path, std::int64_t types) {
  std::vector<std::string> dir;
  if (types < 0 || types > 2) return dir;
  std::vector<sys::DirEntry> entries;
  if (!sys::ListDir(NowDir + std::string(path), entries)) return dir;
  // std::string compares through memcmp: unsigned bytes, shorter prefix first.
  std::sort(entries.begin(), entries.end(),
            [](const sys::DirEntry& a, const sys::DirEntry& b) { return a.name < b.name; });
  for (sys::DirEntry& e : entries) {
    if (e.name.empty() || e.name[0] == '.') continue;
    if (types == 0 || (types == 1 && !e.isDir) || (types == 2 && e.isDir)) {
      dir.push_back(std::move(e.name));
    }
  }
  return dir;
}

bool ReadFile(std::string_view path, std::string_view fileName, Text& str) {
  Failure f;
  f.path = JoinFile(path, fileName);
  const std::size_t before = str.size();
  if (sys::ReadWhole(f.path, str, f)) return true;
  str.SetSize(before);
  log("读文件异常:", f);
  return false;
}

bool WriteFile(std::string_view path, std::string_view fileName, std::string_view data) {
  Failure f;
  f.path = JoinFile(path, fileName);
  if (sys::ReplaceWhole(f.path, data, f)) return true;
  log("写文件异常:", f);
  return false;
}

Disk& RealDisk() {
  static Real real;
  return real;
}

}  // namespace lexiweave

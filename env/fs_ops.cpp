#include "env/fs_ops.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <unordered_map>

#include "env/paths.h"
#include "env/sys.h"

namespace lexiweave {

std::string NowDir;

namespace {

class RealTable final : public TableFile {
 public:
  RealTable(sys::File file, std::string full, bool console)
      : file_(std::move(file)), full_(std::move(full)), console_(console) {}
  bool Read(char* buf, std::size_t n, std::size_t& got, Failure& f) override {
    got = 0;
    if (at_ >= end_) return true;
    if (n > end_ - at_) n = static_cast<std::size_t>(end_ - at_);
    if (!sys::Read(file_, buf, n, got, f)) {
      f.path = full_;
      return false;
    }
    at_ += got;
    return true;
  }
  bool IsConsole() const override { return console_; }
  void EndAtStart() override {
    if (console_) end_ = sys::ConsoleSizeAtStart();
  }
  bool Seek(std::uint64_t at, Failure& f) override {
    if (!sys::Seek(file_, at, f)) {
      f.path = full_;
      return false;
    }
    at_ = at;
    return true;
  }

 private:
  sys::File file_;
  std::string full_;
  bool console_;
  std::uint64_t at_ = 0;           // where the next read begins
  std::uint64_t end_ = UINT64_MAX;  // where reads end
};

// A folder of the real disk, held open by its handle.
class RealFolder final : public Folder {
 public:
  RealFolder(std::string path, sys::File dir) : Folder(std::move(path)), dir_(std::move(dir)) {
    full_ = NowDir;
    full_ += this->path();
  }

  Listing ReadDir(std::int64_t types) override {
    Listing dir;
    if (types < 0 || types > 2) return dir;
    std::vector<sys::DirEntry> entries;
    Failure f;
    f.path = full_;
    if (!sys::ListDir(dir_, entries, f)) {
      dir.failure = std::move(f);
      return dir;
    }
    // std::string compares through memcmp: unsigned bytes, shorter prefix first.
    std::sort(entries.begin(), entries.end(),
              [](const sys::DirEntry& a, const sys::DirEntry& b) { return a.name < b.name; });
    for (sys::DirEntry& e : entries) {
      if (e.name.empty() || e.name[0] == '.') continue;
      if (types == 0 || (types == 1 && !e.isDir) || (types == 2 && e.isDir)) {
        dir.names.push_back(std::move(e.name));
      }
    }
    return dir;
  }

  std::shared_ptr<Folder> OpenDir(std::string_view name, Failure& f) override {
    std::string path = "./";
    path += name;
    f.path = NowDir + path;
    sys::File sub;
    if (!sys::OpenFolder(dir_, f.path, name, sub, f)) return nullptr;
    return std::make_shared<RealFolder>(std::move(path), std::move(sub));
  }

  std::unique_ptr<TableFile> ReadFile(std::string_view fileName, Failure& f) override {
    f.path = FilePath(path(), fileName);
    sys::File file;
    bool console = false;
    if (!sys::OpenTable(dir_, full_, fileName, file, console, f)) return nullptr;
    return std::make_unique<RealTable>(std::move(file), std::move(f.path), console);
  }

  std::unique_ptr<OutputFile> WriteFile(std::string_view path, std::string_view fileName,
                                        Failure& f) override {
    f.path = FilePath(path, fileName);
    return sys::OpenOutput(dir_, full_, fileName, f);
  }

  const sys::File& handle() const { return dir_; }
  const std::string& full() const { return full_; }

 private:
  sys::File dir_;
  std::string full_;  // NowDir + path()
};

// The system's loader, for the tables of real folders.
class RealLoader final : public TableLoader {
 public:
  explicit RealLoader(std::unique_ptr<sys::Loader> loader) : loader_(std::move(loader)) {}

  void Start(Folder& dir, std::string_view fileName, char* buf, std::size_t n,
             std::uint64_t tag) override {
    auto& real = static_cast<RealFolder&>(dir);
    paths_.emplace(tag, FilePath(dir.path(), fileName));
    loader_->Start(real.handle(), real.full(), fileName, buf, n, tag);
  }

  void Wait(std::vector<Done>& done) override {
    got_.clear();
    loader_->Wait(got_);
    for (sys::Loader::Done& d : got_) {
      const auto path = paths_.find(d.tag);
      Done out;
      out.tag = d.tag;
      out.got = d.got;
      if (d.failed) {
        d.f.path = std::move(path->second);
        out.failure = std::move(d.f);
      } else if (d.file.ok()) {
        out.file = std::make_unique<RealTable>(std::move(d.file), std::move(path->second), d.console);
      }
      paths_.erase(path);
      done.push_back(std::move(out));
    }
  }

 private:
  std::unique_ptr<sys::Loader> loader_;
  std::unordered_map<std::uint64_t, std::string> paths_;  // of the tables in flight
  std::vector<sys::Loader::Done> got_;
};

class Real final : public Disk {
 public:
  explicit Real(bool loader) : loader_(loader) {}

  std::shared_ptr<Folder> OpenBase(Failure& f) override {
    f.path = NowDir + "./";
    sys::File dir;
    if (!sys::OpenBase(NowDir, dir, f)) return nullptr;
    return std::make_shared<RealFolder>("./", std::move(dir));
  }

  std::unique_ptr<TableLoader> Loader(unsigned depth) override {
    if (!loader_) return nullptr;
    std::unique_ptr<sys::Loader> loader = sys::NewLoader(depth);
    if (!loader) return nullptr;
    return std::make_unique<RealLoader>(std::move(loader));
  }

 private:
  bool loader_;
};

// Tables arrive a few KiB at a time; gathering them costs a copy, which is
// far cheaper than a system call each.
constexpr std::size_t kGather = std::size_t{1} << 20;

}  // namespace

std::string FilePath(std::string_view path, std::string_view fileName) {
  std::string full;
  full.reserve(NowDir.size() + path.size() + 1 + fileName.size());
  full += NowDir;
  full += path;
  full += '/';
  full += fileName;
  return full;
}

bool ReadNamedFile(const std::string& path, std::size_t max, std::string& text, Failure& f) {
  f.path = path;
  sys::File file;
  if (!sys::OpenNamed(path, file, f)) return false;
  text.clear();
  std::string chunk(std::size_t{1} << 20, '\0');
  while (true) {
    std::size_t got = 0;
    if (!sys::Read(file, chunk.data(), chunk.size(), got, f)) return false;
    if (got == 0) break;
    if (text.size() + got > max) {
      text.clear();
      return sys::FailWith(f, "read", "longer than " + std::to_string(max >> 20) + " MiB, more than is read");
    }
    text.append(chunk, 0, got);
  }
  // Closed as it goes, as a table is: what was read is all it gave, and a
  // close that fails loses nothing of it.
  return true;
}

Disk& RealDisk() {
  static Real real(true);
  return real;
}

Disk& ThreadedRealDisk() {
  static Real real(false);
  return real;
}

bool sys::Fail(Failure& f, std::string_view op, std::uint32_t err, std::string reason) {
  f.op = op;
  f.code = Code(err);
  f.reason = std::move(reason);
  return false;
}

bool sys::FailWith(Failure& f, std::string_view op, std::string_view reason) {
  f.op = op;
  f.code = {};
  f.reason = reason;
  return false;
}

std::unique_ptr<OutputFile> sys::Refuse(Failure& f, std::uint32_t err, std::string reason) {
  Fail(f, "open", err, std::move(reason));
  return nullptr;
}

std::string sys::NewTempName() {
  // The clock and a count besides, for a random device that gives the same
  // numbers every time (or none): a name that is taken is passed over anyway.
  static std::uint64_t count = 0;
  std::uint64_t bits = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u;
  bits += ++count;
  try {
    std::random_device device;
    bits ^= (std::uint64_t{device()} << 32) | device();
  } catch (const std::exception&) {
  }
  return TempName(bits);
}

Output::Output(Folder& folder, std::string_view path, std::string_view fileName)
    : path_(FilePath(path, fileName)) {
  Failure f;
  file_ = folder.WriteFile(path, fileName, f);
  if (!file_) {
    Fail(std::move(f));
    return;
  }
  gathered_.reserve(kGather);
}

void Output::Append(std::string_view text) {
  if (!file_) return;
  if (gathered_.size() + text.size() <= kGather) {
    gathered_.append(text);
    return;
  }
  if (!WriteGathered()) return;
  if (text.size() < kGather) {
    gathered_.append(text);
    return;
  }
  Write(text);
}

void Output::TakeBack(std::uint64_t size, std::string_view table) {
  if (!file_ || size >= this->size()) return;
  if (size >= written_) {
    gathered_.resize(static_cast<std::size_t>(size - written_));
    return;
  }
  if (file_->inPlace()) {
    Fail({"write", path_, {},
          "part of " + std::string(table) +
              " was delivered before its read failed, and cannot be taken back; nothing more "
              "was written"});
    return;
  }
  // What follows is written over it, and the file is cut at its end.
  gathered_.clear();
  written_ = size;
}

bool Output::Finish() {
  if (!file_ || !WriteGathered()) return false;
  Failure f;
  if (!file_->Flush(written_, end_ > written_, f) || !file_->Place(f)) {
    Fail(std::move(f));
    return false;
  }
  file_.reset();
  return true;
}

bool Output::Write(std::string_view data) {
  Failure f;
  if (!file_->Write(written_, data, f)) {
    Fail(std::move(f));
    return false;
  }
  written_ += data.size();
  end_ = std::max(end_, written_);
  return true;
}

bool Output::WriteGathered() {
  if (gathered_.empty()) return true;
  if (!Write(gathered_)) return false;
  gathered_.clear();
  return true;
}

void Output::Fail(Failure f) {
  if (f.path.empty()) f.path = path_;
  failure_ = std::move(f);
  // What was made goes, and the old output stays.
  file_.reset();
  gathered_.clear();
  gathered_.shrink_to_fit();
}

}  // namespace lexiweave

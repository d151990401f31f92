#include "env/fs_ops.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <cstring>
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
        dir.kinds.push_back(e.kind);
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

  std::unique_ptr<TableFile> ReadFile(std::string_view fileName, EntryKind kind,
                                      Failure& f) override {
    f.path = FilePath(path(), fileName);
    sys::File file;
    bool console = false;
    if (!sys::OpenTable(dir_, full_, fileName, kind, file, console, f)) return nullptr;
    return std::make_unique<RealTable>(std::move(file), std::move(f.path), console);
  }

  std::unique_ptr<OutputFile> WriteFile(std::string_view path, std::string_view fileName,
                                        Failure& f) override {
    f.path = FilePath(path, fileName);
    return sys::OpenOutput(dir_, full_, fileName, f);
  }

  std::intptr_t handle() const override { return dir_.get(); }

 private:
  sys::File dir_;
  std::string full_;  // NowDir + path()
};

class Real final : public Disk {
 public:
  explicit Real(bool ring) : ring_(ring) {}

  std::shared_ptr<Folder> OpenBase(Failure& f) override {
    f.path = NowDir + "./";
    sys::File dir;
    if (!sys::OpenBase(NowDir, dir, f)) return nullptr;
    return std::make_shared<RealFolder>("./", std::move(dir));
  }

  std::unique_ptr<Fetcher> Ring(unsigned depth) override {
    return ring_ ? sys::NewRing(depth) : nullptr;
  }

 private:
  bool ring_;
};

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

Fetched FetchHere(const FetchJob& job, bool* waited) {
  Fetched r;
  r.slot = job.slot;
  Failure f;
  sys::OpenTimer timer;
  if (waited != nullptr) timer.Start();
  std::unique_ptr<TableFile> file = job.dir->ReadFile(job.name, job.kind, f);
  if (waited != nullptr) *waited = timer.Waited();
  if (!file) {
    r.again = NoDescriptor(f.code);
    r.failure = std::move(f);
    return r;
  }
  if (file->IsConsole()) {
    r.file = std::move(file);
    return r;
  }
  while (r.got < job.cap) {
    std::size_t got = 0;
    if (!file->Read(job.buf + r.got, job.cap - r.got, got, f)) {
      r.got = 0;
      r.failure = std::move(f);
      return r;
    }
    if (got == 0) return r;
    r.got += got;
  }
  // Full: more may follow, read by whoever takes it.
  r.file = std::move(file);
  return r;
}

bool NoDescriptor(const std::error_code& code) {
  return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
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

// Writes the output's gathered buffers, one at a time, in the order they
// come, on a thread of its own; the first failure stops it, and is kept.
class Output::Writer {
 public:
  explicit Writer(OutputFile& file) : file_(file), thread_([this] { Work(); }) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  /// Waits for the write in hand, then hands on `n` bytes at `data`, to go
  /// at `at`; they stay untouched until the next Send or Settle. False, with
  /// `f`, when a write failed.
  bool Send(const char* data, std::size_t n, std::uint64_t at, Failure& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (failed_) {
      f = failure_;
      return false;
    }
    data_ = data;
    n_ = n;
    at_ = at;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
  }
  /// Waits until nothing is being written; false, with `f`, when a write
  /// failed.
  bool Settle(Failure& f) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (!failed_) return true;
    f = failure_;
    return false;
  }

 private:
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      changed_.wait(lock, [this] { return stop_ || busy_; });
      if (!busy_) return;
      lock.unlock();
      Failure f;
      bool ok = false;
      try {
        ok = file_.Write(at_, std::string_view(data_, n_), f);
      } catch (const std::bad_alloc&) {
        f = Failure{"write", {}, {}, "out of memory"};
      }
      lock.lock();
      if (!ok && !failed_) {
        failed_ = true;
        failure_ = std::move(f);
      }
      busy_ = false;
      changed_.notify_all();
    }
  }

  OutputFile& file_;
  std::mutex mutex_;
  std::condition_variable changed_;
  const char* data_ = nullptr;
  std::size_t n_ = 0;
  std::uint64_t at_ = 0;
  bool busy_ = false;
  bool stop_ = false;
  bool failed_ = false;
  Failure failure_;
  std::thread thread_;  // last: it starts once all else is made
};

Output::Output(Folder& folder, std::string_view path, std::string_view fileName)
    : path_(FilePath(path, fileName)), gather_(new char[kRoomMost]) {
  Failure f;
  file_ = folder.WriteFile(path, fileName, f);
  if (!file_) {
    Fail(std::move(f));
    return;
  }
  try {
    writing_.reset(new char[kRoomMost]);
    writer_ = std::make_unique<Writer>(*file_);
  } catch (const std::exception&) {
    // No thread (or memory for its buffer): the driver writes, as it gathers.
    writer_.reset();
    writing_.reset();
  }
}

Output::~Output() {
  // The writer goes before the file it writes into.
  writer_.reset();
}

char* Output::Room(std::size_t n) {
  if (gathered_ + n > kRoomMost && file_) WriteGathered();
  return gather_.get() + (file_ ? gathered_ : 0);
}

void Output::Append(std::string_view text) {
  if (!file_) return;
  if (gathered_ + text.size() <= kRoomMost) {
    std::memcpy(gather_.get() + gathered_, text.data(), text.size());
    gathered_ += text.size();
    return;
  }
  if (!WriteGathered()) return;
  if (text.size() < kRoomMost) {
    std::memcpy(gather_.get(), text.data(), text.size());
    gathered_ = text.size();
    return;
  }
  Write(text);
}

void Output::TakeBack(std::uint64_t size, std::string_view table) {
  if (!file_ || size >= this->size()) return;
  if (size >= written_) {
    gathered_ = static_cast<std::size_t>(size - written_);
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
  gathered_ = 0;
  written_ = size;
}

bool Output::Finish() {
  if (!file_ || !WriteGathered()) return false;
  Failure f;
  if (writer_ && !writer_->Settle(f)) {
    Fail(std::move(f));
    return false;
  }
  if (!file_->Flush(written_, end_ > written_, f) || !file_->Place(f)) {
    Fail(std::move(f));
    return false;
  }
  file_.reset();
  return true;
}

bool Output::Write(std::string_view data) {
  Failure f;
  // After what was handed to the writer, for a FIFO that takes bytes in
  // the order they come.
  if ((writer_ && !writer_->Settle(f)) || !file_->Write(written_, data, f)) {
    Fail(std::move(f));
    return false;
  }
  written_ += data.size();
  end_ = std::max(end_, written_);
  return true;
}

bool Output::WriteGathered() {
  if (gathered_ == 0) return true;
  if (!writer_) {
    if (!Write({gather_.get(), gathered_})) return false;
    gathered_ = 0;
    return true;
  }
  Failure f;
  if (!writer_->Send(gather_.get(), gathered_, written_, f)) {
    Fail(std::move(f));
    return false;
  }
  std::swap(gather_, writing_);
  written_ += gathered_;
  end_ = std::max(end_, written_);
  gathered_ = 0;
  return true;
}

void Output::Fail(Failure f) {
  if (f.path.empty()) f.path = path_;
  failure_ = std::move(f);
  // What was made goes, and the old output stays; the writer first, which
  // may be writing into it.
  writer_.reset();
  file_.reset();
  gathered_ = 0;
}

}  // namespace lexiweave

// Fixture trees in temporary folders, and runs of the built program on them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace e2e {

namespace fs = std::filesystem;

/// A fresh temporary folder, removed at the end unless the test failed.
class TempTree {
 public:
  TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;
  ~TempTree();

  const fs::path& root() const { return root_; }
  /// Writes `text` to `rel`, creating the folders on the way.
  void Put(const std::string& rel, const std::string& text) const;
  std::string Get(const std::string& rel) const;
  void Keep() { keep_ = true; }

 private:
  fs::path root_;
  bool keep_ = false;
};

/// How the program under test is started.
struct Program {
  std::string exe;     ///< the native binary or the .exe
  std::string helper;  ///< win_helper.exe, for the .exe under Wine
  bool wine() const { return !helper.empty(); }
};

extern Program g_program;

struct Result {
  int status = -1;     ///< exit status, or -1 when it did not exit normally
  std::string out;     ///< everything it wrote to standard output
};

/// For `stdoutFd`: the program starts with no standard output at all.
inline constexpr int kClosedStdout = -2;

/// Runs `argv` (argv[0] is the file started, argv[1..] what it sees) in
/// `cwd` with standard output caught. `stdoutFd` >= 0 (or kClosedStdout)
/// replaces the capture.
Result RunProcess(const std::vector<std::string>& argv, const fs::path& cwd, int stdoutFd = -1,
               const std::string& exe = "");

/// Runs the program under test in `cwd`. Natively, `arg0` is its first
/// argument; under Wine, `arg0` is the whole Windows command line (the
/// launcher hands it to CreateProcessW as it is).
Result RunTool(const fs::path& cwd, const std::string& arg0, int stdoutFd = -1);

/// The Windows name of a Unix path under Wine: Z: and backslashes.
std::string WinePath(const fs::path& p);

/// The base directory text the program prints for `dir`.
std::string ShownDir(const fs::path& dir);

}  // namespace e2e

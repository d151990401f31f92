#include "app/usage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lexiweave {
namespace {

TEST(ReadRequest, HelpOrVersionOnlyAsTheOneArgumentAfterTheProgramPath) {
  constexpr System kPosix = System::kPosix;
  constexpr System kWindows = System::kWindows;
  const struct {
    std::vector<std::string> args;
    System system;
    Request want;
  } cases[] = {
      {{"lexiweave", "--help"}, kPosix, Request::kHelp},
      {{"lexiweave", "-h"}, kPosix, Request::kHelp},
      {{"lexiweave.exe", "/?"}, kWindows, Request::kHelp},
      {{"lexiweave.exe", "-h"}, kWindows, Request::kHelp},
      {{"lexiweave", "--version"}, kPosix, Request::kVersion},
      {{"lexiweave.exe", "--version"}, kWindows, Request::kVersion},
      {{"lexiweave", "--check"}, kPosix, Request::kCheck},
      {{"lexiweave.exe", "--check"}, kWindows, Request::kCheck},
      {{"lexiweave", "--check", "x"}, kPosix, Request::kMerge},
      {{"lexiweave", "--CHECK"}, kPosix, Request::kMerge},
      // The program path itself is never read as a request.
      {{"--help"}, kPosix, Request::kMerge},
      {{"/?"}, kWindows, Request::kMerge},
      {{}, kWindows, Request::kMerge},
      {{"lexiweave"}, kPosix, Request::kMerge},
      // Scripts pass arguments that were always ignored; with more than one,
      // the run merges as it always did.
      {{"lexiweave", "--help", "x"}, kPosix, Request::kMerge},
      {{"lexiweave", "x", "--version"}, kPosix, Request::kMerge},
      {{"lexiweave", "--version", "--help"}, kPosix, Request::kMerge},
      // Only the exact words.
      {{"lexiweave", "/?"}, kPosix, Request::kMerge},
      {{"lexiweave", "--HELP"}, kPosix, Request::kMerge},
      {{"lexiweave.exe", "/h"}, kWindows, Request::kMerge},
      {{"lexiweave", "-help"}, kPosix, Request::kMerge},
      {{"lexiweave", "--help "}, kPosix, Request::kMerge},
      {{"lexiweave", "-V"}, kPosix, Request::kMerge},
      {{"lexiweave", ""}, kPosix, Request::kMerge},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadRequest(c.args, c.system), c.want)
        << ::testing::PrintToString(c.args) << (c.system == kWindows ? " on Windows" : "");
  }
}

// A sheet to put back is never taken for anything else: a command line that
// begins with --apply or --dry-run and is not one of its forms does nothing,
// since a merge in its place would replace lexiweave.csv, which may be the
// very sheet.
TEST(ReadRequest, ApplyInItsFormsAndNothingElseThatBeginsLikeIt) {
  const struct {
    std::vector<std::string> args;
    Request want;
    std::string file;
    bool dryRun;
  } cases[] = {
      {{"lexiweave", "--apply", "back.csv"}, Request::kApply, "back.csv", false},
      {{"lexiweave", "--apply", "back.csv", "--dry-run"}, Request::kApply, "back.csv", true},
      {{"lexiweave", "--dry-run", "--apply", "back.csv"}, Request::kApply, "back.csv", true},
      {{"lexiweave", "--apply", "lexiweave.csv"}, Request::kApply, "lexiweave.csv", false},
      {{"lexiweave", "--apply", "D:\\返回\\back.csv"}, Request::kApply, "D:\\返回\\back.csv", false},
      {{"lexiweave", "--apply", "--check"}, Request::kApply, "--check", false},
      {{"lexiweave", "--apply"}, Request::kMisused, "", false},
      {{"lexiweave", "--apply", ""}, Request::kMisused, "", false},
      {{"lexiweave", "--apply", "--dry-run"}, Request::kMisused, "", false},
      {{"lexiweave", "--apply", "a.csv", "b.csv"}, Request::kMisused, "", false},
      {{"lexiweave", "--apply", "a.csv", "--dry-run", "--dry-run"}, Request::kMisused, "", false},
      {{"lexiweave", "--apply", "a.csv", "--dryrun"}, Request::kMisused, "", false},
      {{"lexiweave", "--apply", "--apply", "a.csv"}, Request::kMisused, "", false},
      {{"lexiweave", "--dry-run"}, Request::kMisused, "", false},
      {{"lexiweave", "--dry-run", "a.csv"}, Request::kMisused, "", false},
      {{"lexiweave", "--dry-run", "--apply"}, Request::kMisused, "", false},
      // Elsewhere on the line the words are as ignored as any other.
      {{"lexiweave", "x", "--apply", "a.csv"}, Request::kMerge, "", false},
      {{"lexiweave", "--APPLY", "a.csv"}, Request::kMerge, "", false},
      {{"--apply", "a.csv"}, Request::kMerge, "", false},
  };
  for (const auto& c : cases) {
    ApplyArgs got{"untouched", false};
    EXPECT_EQ(ReadRequest(c.args, System::kPosix, &got), c.want) << ::testing::PrintToString(c.args);
    if (c.want == Request::kApply) {
      EXPECT_EQ(got.file, c.file) << ::testing::PrintToString(c.args);
      EXPECT_EQ(got.dryRun, c.dryRun) << ::testing::PrintToString(c.args);
    } else {
      EXPECT_EQ(got.file, "untouched") << ::testing::PrintToString(c.args);
    }
  }
}

}  // namespace
}  // namespace lexiweave

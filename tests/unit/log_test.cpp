#include "env/log.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "tests/unit/fake_disk.h"

namespace lexiweave {
namespace {

// The system's error prints as its own text, kept as a code until then;
// our own words stand alone, or explain the code behind it.
TEST(Describe, PrintsTheCodeTheWordsOrBoth) {
  const std::error_code denied = std::make_error_code(std::errc::permission_denied);
  const struct {
    Failure f;
    const char* line;
  } cases[] = {
      {{"open", "/t//lexiweave.csv", denied, ""}, "open /t//lexiweave.csv: Permission denied"},
      {{"open", "/t/a", {}, "not a regular file"}, "open /t/a: not a regular file"},
      {{"open", "/t/", denied, "no new file may be made"},
       "open /t/: Permission denied (no new file may be made)"},
  };
  for (const auto& c : cases) EXPECT_EQ(Describe(c.f), c.line);
}

// For a terminal the value is spelt out, label and line feed as they are;
// else byte for byte.
TEST(PrintLine, SpellsOutValuesOnlyWhenAskedTo) {
  testing::RecordingConsole out;
  const Failure f{"open", "/t/a\nb", {}, "not a regular file"};
  log("读取表:", std::string_view("/t/x\x1b[2J.csv"));
  log("读文件异常:", f);
  EscapeValues(true);
  log("读取表:", std::string_view("/t/x\x1b[2J.csv"));
  log("读文件异常:", f);
  EscapeValues(false);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"读取表: /t/x\x1b[2J.csv\n", "读文件异常: open /t/a\nb: not a regular file\n",
                                                 "读取表: /t/x\\x1b[2J.csv\n",
                                                 "读文件异常: open /t/a\\nb: not a regular file\n"}));
}

}  // namespace
}  // namespace lexiweave

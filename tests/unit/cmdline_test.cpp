#include "env/cmdline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace lexiweave {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitCommandLine, BlanksTabsAndQuotes) {
  EXPECT_THAT(SplitCommandLine("lexiweave.exe"), ElementsAre("lexiweave.exe"));
  EXPECT_THAT(SplitCommandLine(" \t a  b\tc "), ElementsAre("a", "b", "c"));
  EXPECT_THAT(SplitCommandLine("\"D:/My Tools/lexiweave.exe\" x"),
              ElementsAre("D:/My Tools/lexiweave.exe", "x"));
  EXPECT_THAT(SplitCommandLine("a\"b c\"d e"), ElementsAre("ab cd", "e"));
  EXPECT_THAT(SplitCommandLine("\"\" x"), ElementsAre("", "x"));
  EXPECT_THAT(SplitCommandLine("\"unterminated arg"), ElementsAre("unterminated arg"));
  EXPECT_THAT(SplitCommandLine(""), IsEmpty());
  EXPECT_THAT(SplitCommandLine(" \t  "), IsEmpty());
}

TEST(SplitCommandLine, BackslashesCountOnlyBeforeAQuote) {
  EXPECT_THAT(SplitCommandLine(R"(D:\tools\lexiweave.exe)"), ElementsAre(R"(D:\tools\lexiweave.exe)"));
  EXPECT_THAT(SplitCommandLine(R"(a\\b c\)"), ElementsAre(R"(a\\b)", R"(c\)"));
  EXPECT_THAT(SplitCommandLine(R"(a\"b)"), ElementsAre(R"(a"b)"));     // odd: literal quote
  EXPECT_THAT(SplitCommandLine(R"(a\\"b c")"), ElementsAre(R"(a\b c)"));  // even: halved, quoting
  EXPECT_THAT(SplitCommandLine(R"(a\\\"b)"), ElementsAre(R"(a\"b)"));
  EXPECT_THAT(SplitCommandLine(R"("a\\" b)"), ElementsAre(R"(a\)", "b"));
  EXPECT_THAT(SplitCommandLine(R"(a\\ b)"), ElementsAre(R"(a\\)", "b"));
}

TEST(SplitCommandLine, DoubledQuoteInsideQuotesYieldsOneAndEndsQuoting) {
  // The old rule: "" inside quotes is a quote and closes the quoting, so the
  // blank behind it separates.
  EXPECT_THAT(SplitCommandLine(R"("a""b c")"), ElementsAre(R"(a"b)", "c"));
  EXPECT_THAT(SplitCommandLine(R"("a"" b")"), ElementsAre(R"(a")", "b"));
  EXPECT_THAT(SplitCommandLine(R"(""" x)"), ElementsAre(R"(")", "x"));
  // Outside quotes the first quote opens and the second closes.
  EXPECT_THAT(SplitCommandLine(R"(a""b)"), ElementsAre("ab"));
}

TEST(SplitCommandLine, NonAsciiPassesThrough) {
  EXPECT_THAT(SplitCommandLine("\"D:/表格 工具/lexiweave.exe\" 中文"),
              ElementsAre("D:/表格 工具/lexiweave.exe", "中文"));
}

}  // namespace
}  // namespace lexiweave

#include "env/paths.h"

#include <gtest/gtest.h>

#include <string>

namespace lexiweave {
namespace {

TEST(SlashDirPart, CutsAtTheLastSlashOnly) {
  EXPECT_EQ(SlashDirPart("lexiweave.exe"), "");
  EXPECT_EQ(SlashDirPart(R"(D:\tools\lexiweave.exe)"), "");
  EXPECT_EQ(SlashDirPart("./lexiweave.exe"), "./");
  EXPECT_EQ(SlashDirPart(R"(D:\tools/sub\lexiweave.exe)"), R"(D:\tools/)");
  EXPECT_EQ(SlashDirPart("/lexiweave.exe"), "/");
  EXPECT_EQ(SlashDirPart(""), "");
}

TEST(CleanSlashPath, StartUpTable) {
  // First argument -> directory part after cleaning.
  const std::pair<const char*, const char*> cases[] = {
      {"lexiweave.exe", "."},
      {R"(D:\tools\lexiweave.exe)", "."},
      {R"(.\lexiweave.exe)", "."},
      {"./lexiweave.exe", "."},
      {"D:/tools/lexiweave.exe", "D:/tools"},
      {"tools/lexiweave.exe", "tools"},
      {"tools/../lexiweave.exe", "."},
      {"../lexiweave.exe", ".."},
      {"D://tools//./lexiweave.exe", "D:/tools"},
      {R"(D:\tools/sub\lexiweave.exe)", R"(D:\tools)"},
      {"D:/My Tools/lexiweave.exe", "D:/My Tools"},
      {"", "."},
      {"../../a/../lexiweave.exe", "../.."},
      {"D:/lexiweave.exe", "D:"},
      {"/lexiweave.exe", "/"},
      {"/../x/lexiweave.exe", "/x"},
      {"//a//b/./c/../lexiweave.exe", "/a/b"},
  };
  for (const auto& [arg, want] : cases) {
    EXPECT_EQ(CleanSlashPath(SlashDirPart(arg)), want) << arg;
  }
}

TEST(CleanWindowsPath, KeepsVolumesAndWritesBackslashes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(D:\work)", R"(D:\work)"},
      {R"(D:\work\)", R"(D:\work)"},
      {"D:/work/tools", R"(D:\work\tools)"},
      {R"(D:\work\tools\..)", R"(D:\work)"},
      {R"(D:\)", R"(D:\)"},
      {"D:/", R"(D:\)"},
      {R"(D:\..\..)", R"(D:\)"},
      {R"(D:\a\\.\b/)", R"(D:\a\b)"},
      {R"(D:\My Tools\.)", R"(D:\My Tools)"},
      {R"(\\server\share\a\..\b)", R"(\\server\share\b)"},
      {R"(\\server\share\..)", R"(\\server\share\)"},
      {"//server/share/x", R"(\\server\share\x)"},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\b)"},
      {R"(\\?\UNC\srv\sh\a\..)", R"(\\?\UNC\srv\sh\)"},
      {"D:", "D:"},
      // A device prefix alone, and relative paths that must not gain a drive.
      {R"(\\.)", R"(\\.)"},
      {"//?", R"(\\?)"},
      {"a/../Q:/", R"(.\Q:)"},
      {"./C:./x", R"(.\C:.\x)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(CleanWindowsPath(in), want) << in;
  }
}

TEST(CleanPaths, CleaningACleanPathChangesNothing) {
  for (const char* p : {"/", ".", "..", "../..", "/a/b", "a/b", "D:", "D:/x"}) {
    EXPECT_EQ(CleanSlashPath(CleanSlashPath(p)), CleanSlashPath(p)) << p;
  }
  for (const char* p : {R"(D:\)", R"(D:\a\b)", R"(\\s\h\)", R"(\\s\h\a)", R"(\\?\C:\a)", R"(.\Q:\a)"}) {
    EXPECT_EQ(CleanWindowsPath(p), p) << p;
  }
}

TEST(WindowsExtendedPath, MakesTheLongFormOfAbsolutePaths) {
  EXPECT_EQ(WindowsExtendedPath(R"(D:\data\tables/./sub//a.csv)"), R"(\\?\D:\data\tables\sub\a.csv)");
  EXPECT_EQ(WindowsExtendedPath(R"(D:\data/x/../y)"), R"(\\?\D:\data\y)");
  EXPECT_EQ(WindowsExtendedPath(R"(\\srv\share\t/./a.csv)"), R"(\\?\UNC\srv\share\t\a.csv)");
  // Already long, or not absolute: left to the system as it is.
  EXPECT_EQ(WindowsExtendedPath(R"(\\?\D:\x)"), R"(\\?\D:\x)");
  EXPECT_EQ(WindowsExtendedPath("rel/a"), "rel/a");
  EXPECT_EQ(WindowsExtendedPath("D:rel"), "D:rel");
}

}  // namespace
}  // namespace lexiweave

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
  // First argument -> directory part after cleaning, in the Windows style
  // and in the POSIX style.
  struct Case {
    const char* arg;
    const char* windows;
    const char* posix;
  };
  const Case cases[] = {
      {"lexiweave.exe", ".", "."},
      {R"(D:\tools\lexiweave.exe)", ".", "."},
      {R"(.\lexiweave.exe)", ".", "."},
      {"./lexiweave.exe", ".", "."},
      {"D:/tools/lexiweave.exe", "D:/tools", "D:/tools"},
      {"tools/lexiweave.exe", "tools", "tools"},
      {"tools/../lexiweave.exe", ".", "."},
      {"../lexiweave.exe", "..", ".."},
      {"D://tools//./lexiweave.exe", "D:/tools", "D:/tools"},
      {R"(D:\tools/sub\lexiweave.exe)", R"(D:\tools)", R"(D:\tools)"},
      {"D:/My Tools/lexiweave.exe", "D:/My Tools", "D:/My Tools"},
      {"", ".", "."},
      {"../../a/../lexiweave.exe", "../..", "../.."},
      {"/lexiweave.exe", "/", "/"},
      {"/../x/lexiweave.exe", "/x", "/x"},
      // A volume is a root of its own on Windows: ".." stops at it.
      {"D:/lexiweave.exe", "D:/", "D:"},
      {"D:/../lexiweave.exe", "D:/", "."},
      {R"(D:\../lexiweave.exe)", R"(D:\)", R"(D:\..)"},
      {"C:/x/../../y/lexiweave.exe", "C:/y", "y"},
      {"//server/share/tools/lexiweave.exe", "//server/share/tools", "/server/share/tools"},
      {"//server/share/../../lexiweave.exe", "//server/share/", "/"},
      {"//a//b/./c/../lexiweave.exe", "//a//b", "/a/b"},
      {R"(\\?\D:\x\tools/lexiweave.exe)", R"(\\?\D:\x\tools)", R"(\\?\D:\x\tools)"},
      {R"(\\?\D:\x/../../lexiweave.exe)", R"(\\?\D:\)", ".."},
      {"//?/D:/x/lexiweave.exe", "//?/D:/x", "/?/D:/x"},
      {R"(\\?\UNC\srv\sh/../lexiweave.exe)", R"(\\?\UNC\srv\sh/)", "."},
      // Relative to the working directory of drive D: ".." may stay.
      {"D:x/lexiweave.exe", "D:x", "D:x"},
      {"D:x/../../lexiweave.exe", "D:..", ".."},
      {"D:x/../lexiweave.exe", "D:", "."},
      // Rooted on the working directory's drive.
      {R"(\x/../../lexiweave.exe)", R"(\)", ".."},
      // Nothing turns into a volume or a root that was not one.
      {"a/../Q:/lexiweave.exe", "./Q:", "Q:"},
      {R"(a/../\x/lexiweave.exe)", R"(./\x)", R"(\x)"},
      {R"(a/../\\srv\sh/lexiweave.exe)", R"(./\\srv\sh)", R"(\\srv\sh)"},
      {R"(D:a/../\x/lexiweave.exe)", R"(D:./\x)", R"(\x)"},
      {R"(/a/../\x/lexiweave.exe)", R"(/./\x)", R"(/\x)"},
  };
  for (const Case& c : cases) {
    const std::string_view dir = SlashDirPart(c.arg);
    EXPECT_EQ(CleanSlashPath(dir, PathStyle::kWindows), c.windows) << c.arg;
    EXPECT_EQ(CleanSlashPath(dir, PathStyle::kPosix), c.posix) << c.arg;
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
  for (const char* p : {"D:/", R"(D:\)", "D:/x", "D:..", "D:", "//s/h/", "//s/h/a", R"(\\?\D:\x)",
                        "./Q:", R"(./\x)", R"(/./\x)", R"(D:./\x)", "../..", "/"}) {
    EXPECT_EQ(CleanSlashPath(p, PathStyle::kWindows), p) << p;
  }
  for (const char* p :
       {R"(D:\)", R"(D:\a\b)", R"(\\s\h\)", R"(\\s\h\a)", R"(\\?\C:\a)", R"(.\Q:\a)"}) {
    EXPECT_EQ(CleanWindowsPath(p), p) << p;
  }
}

TEST(WindowsExtendedPath, EveryAbsolutePathKindGetsTheCleanedLongForm) {
  // The system takes what follows "\\?\" literally: no "/", ".", ".." may be
  // left for it, whatever the length, and a name such as "AUX" or "a." then
  // means the file of that name.
  const std::pair<const char*, const char*> cases[] = {
      {R"(D:\data\tables/./sub//a.csv)", R"(\\?\D:\data\tables\sub\a.csv)"},
      {R"(D:\data/x/../y)", R"(\\?\D:\data\y)"},
      {"D:/", R"(\\?\D:\)"},
      {R"(D:\t/AUX.csv)", R"(\\?\D:\t\AUX.csv)"},
      {R"(D:\t/a.)", R"(\\?\D:\t\a.)"},
      {R"(D:\t/b )", R"(\\?\D:\t\b )"},
      {R"(\\srv\share\t/./a.csv)", R"(\\?\UNC\srv\share\t\a.csv)"},
      {"//srv/share/../x", R"(\\?\UNC\srv\share\x)"},
      // Already in a device form, as when the base directory came in one.
      {R"(\\?\D:\x\tools/./t/a.csv)", R"(\\?\D:\x\tools\t\a.csv)"},
      {R"(\\?\D:\x)", R"(\\?\D:\x)"},
      {R"(\\?\D:\x/../..)", R"(\\?\D:\)"},
      {R"(\\?\UNC\srv\sh\t/../a.csv)", R"(\\?\UNC\srv\sh\a.csv)"},
      {R"(\\.\D:\x/./NUL)", R"(\\?\D:\x\NUL)"},
      {"//?/D:/x", R"(\\?\D:\x)"},
      // Not absolute: left to the system as it is.
      {"rel/a", "rel/a"},
      {"D:rel", "D:rel"},
      {"D:", "D:"},
      {R"(\rooted\a)", R"(\rooted\a)"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(WindowsExtendedPath(in), want) << in;
    EXPECT_EQ(WindowsExtendedPath(want), want) << in;
  }
}

TEST(FolderPart, KeepsOneSeparatorWhereTheNameBegins) {
  struct Case {
    const char* path;
    const char* posix;
    const char* windows;
  };
  const Case cases[] = {
      {"/data/tables//lexiweave.csv", "/data/tables/", "/data/tables/"},
      {"/lexiweave.csv", "/", "/"},
      {"lexiweave.csv", "./", "./"},
      {R"(D:\data\tables/lexiweave.csv)", R"(D:\data\tables/)", R"(D:\data\tables/)"},
      {R"(D:\data\tables\lexiweave.csv)", "./", R"(D:\data\tables\)"},
      {R"(D:\tables/\lexiweave.csv)", R"(D:\tables/)", R"(D:\tables/)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FolderPart(c.path, PathStyle::kPosix), c.posix) << c.path;
    EXPECT_EQ(FolderPart(c.path, PathStyle::kWindows), c.windows) << c.path;
  }
}

// The base folder against the Windows folder and the system folder, as the
// system spells them and as a start-up may have resolved them.
TEST(SameWindowsFolder, AsTheSystemComparesNames) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {R"(C:\Windows)", R"(C:\Windows)", true},
      {R"(C:\windows)", R"(C:\WINDOWS)", true},
      {R"(c:\Windows\System32)", R"(C:\WINDOWS\system32)", true},
      {R"(C:\Windows\)", R"(C:\Windows)", true},
      {"C:/Windows", R"(C:\Windows)", true},
      {R"(\\?\C:\Windows)", R"(C:\Windows)", true},
      {R"(C:\Windows\Temp\..)", R"(C:\Windows)", true},
      {R"(C:\)", "C:", true},  // Windows installed at a drive's root
      {R"(C:\Windows\System32)", R"(C:\Windows)", false},
      {R"(C:\Windows.old)", R"(C:\Windows)", false},
      {R"(D:\Windows)", R"(C:\Windows)", false},
      {R"(\\server\share\Windows)", R"(C:\Windows)", false},
      {R"(C:\Users\me\tables)", R"(C:\Windows)", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameWindowsFolder(c.a, c.b), c.same) << c.a << " and " << c.b;
    EXPECT_EQ(SameWindowsFolder(c.b, c.a), c.same) << c.b << " and " << c.a;
  }
}

TEST(TempName, IsShortHiddenAndKnownAgain) {
  EXPECT_EQ(TempName(0x0123456789ABCDEFu), ".lexiweave-456789abcdef.tmp");
  EXPECT_EQ(TempName(0), ".lexiweave-000000000000.tmp");
  EXPECT_NE(TempName(1), TempName(2));
  EXPECT_TRUE(IsTempName(TempName(0xFEDCBA987654u)));
  for (const char* name : {".lexiweave-456789abcdef.tm", ".lexiweave-456789abcdeg.tmp",
                           ".lexiweave-456789ABCDEF.tmp", ".lexiweave-456789abcdef0.tmp",
                           "lexiweave-456789abcdef.tmp", ".lexiweave.csv.123-0.tmp", "lexiweave.csv"}) {
    EXPECT_FALSE(IsTempName(name)) << name;
  }
}

}  // namespace
}  // namespace lexiweave

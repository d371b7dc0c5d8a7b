#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.h"

namespace tarn {
namespace {

TEST(PathsWin32, Clean) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\App\\bin\\x.dll", "C:\\App\\bin\\x.dll"},
      {"C:/App/bin//x.dll", "C:\\App\\bin\\x.dll"},
      {"C:\\App\\..\\x.dll", "C:\\x.dll"},
      {"C:\\App\\..data", "C:\\App\\..data"},
      {"C:\\App\\.\\bin\\", "C:\\App\\bin"},
      {"C:\\..\\..\\x", "C:\\x"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"c:abc\\..\\..\\.\\.\\..\\def", "c:..\\..\\def"},
      {"C:x\\..", "C:."},
      {"\\", "\\"},
      {"/", "\\"},
      {"\\App\\..\\x", "\\x"},
      {"a/b\\c", "a\\b\\c"},
      {"..\\a", "..\\a"},
      {"", "."},
      {"\\\\host\\share\\dir\\..\\x", "\\\\host\\share\\x"},
      {"//host/share/foo/../baz", "\\\\host\\share\\baz"},
      {"\\\\host\\share\\..\\..", "\\\\host\\share\\"},
      {"\\\\host\\share", "\\\\host\\share"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::clean(c.in), c.want);
  }
}

TEST(PathsWin32, IsAbsJoinBaseDir) {
  struct AbsCase {
    std::string in;
    bool want;
  } absCases[] = {
      {"C:\\x", true},
      {"c:/x", true},
      {"C:\\", true},
      {"C:x", false},
      {"C:", false},
      {"\\x", false},
      {"/x", false},
      {"\\\\host\\share\\x", true},
      {"\\\\host\\share", true},
      {"x\\y", false},
      {"", false},
  };
  for (const AbsCase& c : absCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::isAbs(c.in), c.want);
  }

  struct JoinCase {
    std::string a, b, want;
  } joinCases[] = {
      {"C:\\App", "bin\\x.dll", "C:\\App\\bin\\x.dll"},
      {"C:\\App\\", "components/tools/a.txt", "C:\\App\\components\\tools\\a.txt"},
      {"C:\\App", "..\\x", "C:\\x"},
      {"\\\\host\\share", "x", "\\\\host\\share\\x"},
      {"C:\\App", "", "C:\\App"},
      {"", "x/y", "x\\y"},
  };
  for (const JoinCase& c : joinCases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(paths::join(c.a, c.b), c.want);
  }

  struct SplitCase {
    std::string in, base, dir;
  } splitCases[] = {
      {"C:\\App\\x.dll", "x.dll", "C:\\App"},
      {"C:\\x.dll", "x.dll", "C:\\"},
      {"C:/App/bin/", "bin", "C:\\App\\bin"},
      {"C:\\", "\\", "C:\\"},
      {"C:x", "x", "C:."},
      {"\\\\host\\share\\x", "x", "\\\\host\\share\\"},
      {"x", "x", "."},
  };
  for (const SplitCase& c : splitCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(paths::base(c.in), c.base);
    EXPECT_EQ(paths::dir(c.in), c.dir);
  }
}

TEST(PathsWin32, AbsFollowsTheSystemsRules) {
  const std::filesystem::path cwdPath = std::filesystem::current_path();
  const std::u8string u8 = cwdPath.u8string();
  const std::string cwd = paths::clean(std::string(u8.begin(), u8.end()));
  const std::string drive = cwd.substr(0, 2);
  EXPECT_EQ(paths::abs("C:\\App\\..\\x.dll"), "C:\\x.dll");
  EXPECT_EQ(paths::abs("x\\y"), paths::join(cwd, "x\\y"));
  EXPECT_EQ(paths::abs(""), cwd);
  // Rooted without a drive: the current drive's root, not the current directory.
  EXPECT_EQ(paths::abs("\\top\\x"), drive + "\\top\\x");
  EXPECT_EQ(paths::abs("/top/x"), drive + "\\top\\x");
}

TEST(PathsWin32, SameNameIgnoresLetterCase) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Bin", "bIN", true},
      {"Readme.TXT", "readme.txt", true},
      {"\xc3\x89t\xc3\xa9.dll", "\xc3\xa9T\xc3\x89.DLL", true},  // Été.dll / éTÉ.DLL
      {"a.dll", "a.dl", false},
      {"a.dll", "b.dll", false},
      {"x", "x ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " | " + c.b);
    EXPECT_EQ(paths::sameName(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace tarn

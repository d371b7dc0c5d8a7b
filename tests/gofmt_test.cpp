#include "base/gofmt.h"

#include <gtest/gtest.h>

namespace tarn {
namespace {

using namespace std::chrono_literals;

TEST(GoFormat, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"a\nb\tc\r\x07", R"("a\nb\tc\r\a")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"中文", "\"中文\""},
      {"\u00a0", R"("\u00a0")"},
      {"C:\\App", R"("C:\\App")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(GoFormat, Duration) {
  struct Case {
    Nanos in;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {2s, "2s"},
      {15s, "15s"},
      {45s + 100ns, "45.0000001s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {24h, "24h0m0s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {5min, "5m0s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(formatDuration(c.in), c.want);
  }
}

TEST(GoFormat, ParseDuration) {
  struct Case {
    std::string in;
    Nanos want;
    std::string wantError;
  } cases[] = {
      {"0", 0ns, ""},
      {"30d", 720h, ""},
      {"1d12h", 36h, ""},
      {"1.5h", 90min, ""},
      {"-2m3.5s", -123500ms, ""},
      {"+300ms", 300ms, ""},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns, ""},
      {"2\u00b5s", 2us, ""},
      {".5s", 500ms, ""},
      {"9223372036.854775807s", Nanos(INT64_MAX), ""},
      {"", 0ns, "time: invalid duration \"\""},
      {"d", 0ns, "time: invalid duration \"d\""},
      {"1", 0ns, "time: missing unit in duration \"1\""},
      {"3x", 0ns, "time: unknown unit \"x\" in duration \"3x\""},
      {"1D", 0ns, "time: unknown unit \"D\" in duration \"1D\""},
      {"1.s.", 0ns, "time: invalid duration \"1.s.\""},
      {"106752d", 0ns, "time: invalid duration \"106752d\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto got = parseDuration(c.in);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
  }
}

TEST(GoFormat, RFC3339) {
  const auto t = parseRFC3339("2025-03-04T05:06:07Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(formatRFC3339(*t), "2025-03-04T05:06:07Z");
  EXPECT_EQ(formatRFC3339(*parseRFC3339("2025-03-04T05:06:07.9+01:30")), "2025-03-04T03:36:07Z");
  EXPECT_EQ(*parseRFC3339("2025-03-04T05:06:07.5Z") - *t, 500ms);
  for (const char* bad : {"", "free text", "2025-03-04T05:06:07", "2025-03-04 05:06:07Z",
                          "2025-02-30T05:06:07Z", "2025-03-04T05:06:07.Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseRFC3339(bad).has_value());
  }
}

}  // namespace
}  // namespace tarn

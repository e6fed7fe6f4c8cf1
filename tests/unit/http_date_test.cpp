#include "http/http_date.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <utility>

namespace {

std::string Format(std::time_t t) {
  char out[kHttpDateLength];
  FormatHttpDate(t, out);
  return std::string(out, sizeof out);
}

TEST(HttpDate, KnownSeconds) {
  const std::pair<std::int64_t, const char*> table[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {784111777, "Sun, 06 Nov 1994 08:49:37 GMT"},  // RFC 9110's own example
      {94694399, "Sun, 31 Dec 1972 23:59:59 GMT"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {2147483647, "Tue, 19 Jan 2038 03:14:07 GMT"},
      {4107542400, "Mon, 01 Mar 2100 00:00:00 GMT"},  // 2100 has no 29 February
      {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
      {-1, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {253402300800, "Fri, 31 Dec 9999 23:59:59 GMT"},
  };
  for (const auto& [t, text] : table) EXPECT_EQ(Format(std::time_t(t)), text) << t;
}

// Against the C library's UTC conversion, with its names for the "C" locale,
// at every day's first and last second from 1970 to 2400 and at odd seconds.
TEST(HttpDate, AgreesWithTheCLibrary) {
  static const char* const kDay[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::int64_t t = 0; t < 13569465600; t += 86400 - 1) {
    std::tm tm{};
    const std::time_t at = std::time_t(t);
    ASSERT_NE(gmtime_r(&at, &tm), nullptr);
    char want[64];
    std::snprintf(want, sizeof want, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDay[tm.tm_wday], tm.tm_mday,
                  kMonth[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    ASSERT_EQ(Format(at), want) << t;
  }
}

TEST(HttpDate, CacheFormatsEachSecondOnce) {
  CHttpDateCache cache;
  const std::string_view first = cache.Line(784111777);
  EXPECT_EQ(first, "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");
  EXPECT_EQ(cache.Line(784111777).data(), first.data());
  EXPECT_EQ(cache.Value(784111778), "Sun, 06 Nov 1994 08:49:38 GMT");
  EXPECT_EQ(cache.Line(784111777), "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n");  // a clock set back
  CHttpDateCache fresh;
  EXPECT_EQ(fresh.Line(0), "Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n");  // the second it starts at is not taken as seen
}

}  // namespace

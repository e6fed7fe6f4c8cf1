// The access log's line and the escaping of text in report lines, from tables.
#include "http/access_log.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "http/log_text.h"
#include "http/request_parser.h"

namespace {

using namespace std::string_literals;

TEST(LogText, EscapesWhatCouldBreakALine) {
  struct Row {
    std::string m_in, m_report, m_field;
  } rows[] = {
      {"plain /a?b=c", "plain /a?b=c", "plain /a?b=c"},
      {"a\r\nb", "a\\x0D\\x0Ab", "a\\x0D\\x0Ab"},
      {"\0\x01\t\x1F "s, "\\x00\\x01\\x09\\x1F ", "\\x00\\x01\\x09\\x1F "},
      {"q\"b\\", "q\"b\\", "q\\x22b\\x5C"},
      {"\x7F\xC3\xA9\xFF", "\x7F\xC3\xA9\xFF", "\\x7F\\xC3\\xA9\\xFF"},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    std::string field;
    AppendLogField(field, row.m_in);
    EXPECT_EQ(ReportText(row.m_in), row.m_report) << row.m_in;
    EXPECT_EQ(field, row.m_field) << row.m_in;
  }
}

TEST(AccessLog, RequestLineAsFarAsRead) {
  struct Row {
    std::string m_input, m_line;
  } rows[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n", "GET /a HTTP/1.1"},
      {"\r\n\nGET /a HTTP/1.0\n\n", "GET /a HTTP/1.0"},
      {"GET /very-long-and-not-yet-end", "GET /very-long-and-not-yet-end"},
      {"GET /a\r", "GET /a\r"},  // no line end yet: the CR is what was read
      {"\r\n", ""},
      {"", ""},
      {" GET / HTTP/1.1\r\n", " GET / HTTP/1.1"},
  };
  for (const Row& row : rows) EXPECT_EQ(RequestLineOf(row.m_input), row.m_line) << row.m_input;
  const std::string huge = "GET /" + std::string(40000, 'u');
  EXPECT_EQ(RequestLineOf(huge), huge.substr(0, kMaxLoggedRequestLine));
}

std::string Line(const SAccessEntry& e) {
  std::string out;
  AppendAccessLine(out, e, "10/Oct/2000:13:55:36 -0700");
  return out;
}

TEST(AccessLog, CombinedLines) {
  SAccessEntry e;
  e.remoteIp = htonl(0xC0A80102);
  e.requestLine = "GET /a\"b HTTP/1.1";
  e.status = 200;
  e.bodyBytes = 1234;
  e.referer = "http://r/\xC3\xA9";
  e.userAgent = "curl \\ 8";
  EXPECT_EQ(Line(e),
            "192.168.1.2 - - [10/Oct/2000:13:55:36 -0700] \"GET /a\\x22b HTTP/1.1\" 200 1234 "
            "\"http://r/\\xC3\\xA9\" \"curl \\x5C 8\"\n");
  // Nothing read, no headers: "-" in every quoted field; an empty header stays empty.
  SAccessEntry none;
  none.remoteIp = htonl(0x7F000001);
  none.status = 408;
  none.userAgent = "";
  EXPECT_EQ(Line(none), "127.0.0.1 - - [10/Oct/2000:13:55:36 -0700] \"-\" 408 0 \"-\" \"\"\n");
  // A request line of 10 KiB with a line end in it stays one line, written whole.
  SAccessEntry big = e;
  const std::string uri = "/" + std::string(10240, 'x') + "\n";
  const std::string request = "GET " + uri + " HTTP/1.1";
  big.requestLine = request;
  const std::string line = Line(big);
  EXPECT_NE(line.find("GET /" + std::string(10240, 'x') + "\\x0A HTTP/1.1"), std::string::npos);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(AccessLog, HeadersByNameFirstOne) {
  const std::string text = "GET / HTTP/1.1\r\nHost: x\r\nuser-AGENT: one\r\nUser-Agent: two\r\nReferer:\r\n\r\n";
  SRequestHead head;
  ASSERT_GT(ParseRequestHead(text.data(), text.size(), &head), 0);
  EXPECT_EQ(HeaderValue(head, "user-agent"), std::optional<std::string_view>("one"));
  EXPECT_EQ(HeaderValue(head, "referer"), std::optional<std::string_view>(""));
  EXPECT_EQ(HeaderValue(head, "cookie"), std::nullopt);
}

std::string ReadAvailable(int fd) {
  std::string got;
  char buffer[65536];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) got.append(buffer, std::size_t(n));
  return got;
}

// Lines wait for the pass's end, then go out whole in one write; past
// kFlushBytes they go at once, never cut between two writes.
TEST(AccessLog, LinesGoOutTogetherAndWhole) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
  std::FILE* out = fdopen(fds[1], "w");
  ASSERT_NE(out, nullptr);
  {
    CAccessLog log(out);
    SAccessEntry e;
    e.remoteIp = htonl(0x7F000001);
    e.requestLine = "GET / HTTP/1.1";
    e.status = 200;
    log.Add(e);
    log.Add(e);
    EXPECT_EQ(ReadAvailable(fds[0]), "");
    log.Flush();
    const std::string two = ReadAvailable(fds[0]);
    EXPECT_EQ(std::count(two.begin(), two.end(), '\n'), 2);
    EXPECT_EQ(two.substr(0, two.size() / 2), two.substr(two.size() / 2));
    // Long lines: each write ends at a line's end.
    const std::string target = "GET /" + std::string(20000, 'l') + " HTTP/1.1";
    e.requestLine = target;
    for (int i = 0; i < 3; ++i) log.Add(e);
    EXPECT_EQ(ReadAvailable(fds[0]), "") << "60 KB wait";
    log.Add(e);
    const std::string early = ReadAvailable(fds[0]);
    EXPECT_EQ(std::count(early.begin(), early.end(), '\n'), 4) << "a flush once 64 KiB wait";
    EXPECT_EQ(early.back(), '\n');
    log.Add(e);
  }  // the rest goes as the log goes
  const std::string rest = ReadAvailable(fds[0]);
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1);
  std::fclose(out);
  close(fds[0]);
}

// The stamp in the local zone, the offset with its minutes; month names are
// English whatever the locale.
TEST(AccessLog, LocalTimeStamp) {
  const char* before = std::getenv("TZ");
  const std::string saved = before ? before : "";
  struct Row {
    const char* m_zone;
    std::time_t m_at;
    const char* m_stamp;
  } rows[] = {
      {"UTC0", 971185536, "10/Oct/2000:13:45:36 +0000"},
      {"XYZ+07", 971185536, "10/Oct/2000:06:45:36 -0700"},
      {"XYZ-05:30", 0, "01/Jan/1970:05:30:00 +0530"},
      {"XYZ+03:45", 0, "31/Dec/1969:20:15:00 -0345"},
  };
  for (const Row& row : rows) {
    setenv("TZ", row.m_zone, 1);
    tzset();
    CLogTime time;
    EXPECT_EQ(time.Stamp(row.m_at), row.m_stamp) << row.m_zone;
    EXPECT_EQ(time.Stamp(row.m_at), row.m_stamp) << row.m_zone;
  }
  // Another second is made anew.
  setenv("TZ", "UTC0", 1);
  tzset();
  CLogTime time;
  EXPECT_EQ(time.Stamp(971185536), "10/Oct/2000:13:45:36 +0000");
  EXPECT_EQ(time.Stamp(971185536 + 3661), "10/Oct/2000:14:46:37 +0000");
  if (before)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

}  // namespace

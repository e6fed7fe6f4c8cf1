#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace std::string_literals;

struct SCase {
  const char* label;
  std::function<void(SConnection&)> calls;
  std::string wire;
};

const SCase kCases[] = {
    {"empty body", [](SConnection& c) { SendData(c, "", 0); },
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"body as one chunk, size in upper-case hex", [](SConnection& c) { SendData(c, std::string(26, 'x').data(), 26); },
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n"},
    {"zero bytes count",
     [](SConnection& c) { SendData(c, "a\0b", 3); },
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\na\0b\r\n0\r\n\r\n"s},
    {"status then headers in call order",
     [](SConnection& c) {
       SendStatus(c, 404);
       SendHeader(c, "B", "2");
       SendHeader(c, "A", "1");
       SendData(c, "x", 1);
     },
     "HTTP/1.1 404 Not Found\r\nB: 2\r\nA: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n"},
    {"header first fixes 200",
     [](SConnection& c) {
       SendHeader(c, "Content-Type", "text/plain");
       SendStatus(c, 404);
       SendData(c, "", 0);
     },
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
    {"only the first status counts, even 0",
     [](SConnection& c) {
       SendStatus(c, 0);
       SendStatus(c, 201);
       SendHeader(c, "A", "1");
       SendData(c, "", 0);
     },
     "HTTP/1.1 0 Server Error\r\nA: 1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
};

TEST(ResponseWriter, WireBytes) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    SConnection conn;
    c.calls(conn);
    FinishResponse(conn);
    EXPECT_EQ(conn.m_out, c.wire);
    EXPECT_EQ(conn.m_statusCode, 0);
  }
}

TEST(ResponseWriter, ReasonTable) {
  const std::pair<int, const char*> table[] = {
      {200, "OK"}, {201, "Created"}, {204, "No Content"}, {301, "Moved Permanently"}, {302, "Found"},
      {304, "Not Modified"}, {400, "Bad Request"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {409, "Conflict"}, {411, "Length Required"},
      {413, "Request Entity Too Large"}, {415, "Unsupported Media Type"}, {423, "Locked"},
      {501, "Not Implemented"}, {500, "Server Error"}, {418, "Server Error"}, {-1, "Server Error"}};
  for (const auto& [code, reason] : table) EXPECT_STREQ(ReasonText(code), reason) << code;
}

TEST(ResponseWriter, StatusIsRecorded) {
  SConnection conn;
  SendStatus(conn, 201);
  EXPECT_EQ(conn.m_statusCode, 201);
  SendStatus(conn, 404);
  EXPECT_EQ(conn.m_statusCode, 201);
}

}  // namespace

#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using namespace std::string_literals;

const std::string kClose = "Connection: close\r\n";
const std::string kChunked = kClose + "Transfer-Encoding: chunked\r\n\r\n";

struct SCase {
  const char* label;
  std::uint32_t flags;  // what the request was: HEAD, HTTP/1.0, WebSocket
  std::function<void(SConnection&)> calls;
  std::string wire;
};

const SCase kCases[] = {
    {"empty body", 0, [](SConnection& c) { Respond(c, ""); }, "HTTP/1.1 200 OK\r\n" + kChunked + "0\r\n\r\n"},
    {"body as one chunk, size in upper-case hex", 0, [](SConnection& c) { Respond(c, std::string(26, 'x')); },
     "HTTP/1.1 200 OK\r\n" + kChunked + "1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n"},
    {"zero bytes count", 0, [](SConnection& c) { Respond(c, "a\0b"s); },
     "HTTP/1.1 200 OK\r\n" + kChunked + "3\r\na\0b\r\n0\r\n\r\n"s},
    {"status then headers in call order", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 404);
       AddResponseHeader(c, "B", "2");
       AddResponseHeader(c, "A", "1");
       Respond(c, "x");
     },
     "HTTP/1.1 404 Not Found\r\nB: 2\r\nA: 1\r\n" + kChunked + "1\r\nx\r\n0\r\n\r\n"},
    {"header first fixes 200", 0,
     [](SConnection& c) {
       AddResponseHeader(c, "Content-Type", "text/plain");
       SetResponseStatus(c, 404);
       Respond(c, "");
     },
     "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + kChunked + "0\r\n\r\n"},
    {"only the first answer counts", 0,
     [](SConnection& c) {
       Respond(c, "a");
       Respond(c, "b");
     },
     "HTTP/1.1 200 OK\r\n" + kChunked + "1\r\na\r\n0\r\n\r\n"},
    {"HTTP/1.0: unframed", kConnHttp10, [](SConnection& c) { Respond(c, "hello"); },
     "HTTP/1.1 200 OK\r\n" + kClose + "\r\nhello"},
    {"HEAD: head only", kConnHeadMethod,
     [](SConnection& c) {
       AddResponseHeader(c, "A", "1");
       Respond(c, "hello");
     },
     "HTTP/1.1 200 OK\r\nA: 1\r\n" + kClose + "\r\n"},
    {"HEAD over HTTP/1.0", kConnHeadMethod | kConnHttp10, [](SConnection& c) { Respond(c, "hello"); },
     "HTTP/1.1 200 OK\r\n" + kClose + "\r\n"},
    {"204: no body bytes", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 204);
       Respond(c, "hello");
     },
     "HTTP/1.1 204 No Content\r\n" + kClose + "\r\n"},
    {"304", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 304);
       Respond(c, "");
     },
     "HTTP/1.1 304 Not Modified\r\n" + kClose + "\r\n"},
    {"1xx", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 101);
       Respond(c, "x");
     },
     "HTTP/1.1 101 Switching Protocols\r\n" + kClose + "\r\n"},
    {"failed handler: 500, headers kept", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 201);
       AddResponseHeader(c, "A", "1");
       FailResponse(c);
       Respond(c, "");
     },
     "HTTP/1.1 500 Server Error\r\nA: 1\r\n" + kChunked + "0\r\n\r\n"},
    {"failed handler keeps its own 4xx", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 404);
       FailResponse(c);
       Respond(c, "");
     },
     "HTTP/1.1 404 Not Found\r\n" + kChunked + "0\r\n\r\n"},
    {"WebSocket frames: chunks, no last chunk; the head is fixed after the first", kConnWebSocket,
     [](SConnection& c) {
       AddResponseHeader(c, "A", "1");
       Respond(c, "one");
       c.m_flags &= ~kConnAnswered;
       AddResponseHeader(c, "B", "2");
       SetResponseStatus(c, 404);
       FailResponse(c);
       Respond(c, "two");
     },
     "HTTP/1.1 200 OK\r\nA: 1\r\n" + kChunked + "3\r\none\r\n3\r\ntwo\r\n"},
};

TEST(ResponseWriter, WireBytes) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    SConnection conn;
    conn.m_flags = c.flags;
    c.calls(conn);
    EXPECT_EQ(conn.m_out, c.wire);
    EXPECT_TRUE(conn.m_headerLines.empty());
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
  SetResponseStatus(conn, 201);
  EXPECT_EQ(conn.m_statusCode, 201);
  SetResponseStatus(conn, 404);
  EXPECT_EQ(conn.m_statusCode, 201);
}

TEST(ResponseWriter, HeaderNamesAndValues) {
  for (const char* name : {"A", "X-Path", "!#$%&'*+-.^_`|~09az"}) EXPECT_TRUE(IsHeaderName(name)) << name;
  for (std::string name : {""s, "A B"s, "A:"s, "A\r"s, "(a)"s, "a\0"s, "\xc3\xa9"s, "a\x7f"s, "a/b"s})
    EXPECT_FALSE(IsHeaderName(name)) << name;
  for (const char* value : {"", " spaces  inside ", "\t\x01\x7f\xff", "a:b"}) EXPECT_TRUE(IsHeaderValue(value)) << value;
  for (std::string value : {"a\rb"s, "a\nb"s, "a\0b"s, "\r\n"s}) EXPECT_FALSE(IsHeaderValue(value)) << value;
}

}  // namespace

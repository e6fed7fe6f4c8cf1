#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/unit/guarded_buffer.h"

namespace {

using namespace std::string_literals;

struct SCase {
  const char* label;
  std::string input;
  long result;  // head length, kHeadIncomplete or kHeadBad
  const char* method = "";
  const char* target = "";
  int headers = 0;
  std::uint32_t contentLength = 0;
  bool expectContinue = false;
  bool websocket = false;
};

std::string Headers(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
  return s;
}

const std::string kGet = "GET / HTTP/1.1\r\n\r\n";

const SCase kCases[] = {
    {"plain GET", kGet, 18, "GET", "/"},
    {"LF only", "GET /x HTTP/1.0\n\n", 17, "GET", "/x"},
    {"LF CR LF ends it", "GET / HTTP/1.1\n\r\n", 17, "GET", "/"},
    {"leading blank lines and blanks skipped", "\r\n \nPOST /p HTTP/1.1\r\n\r\n", 24, "POST", "/p"},
    {"runs of blanks between words", "PUT  /a   HTTP/1.1  \r\n\r\n", 24, "PUT", "/a"},
    {"star target", "OPTIONS * HTTP/1.1\r\n\r\n", 22, "OPTIONS", "*"},
    {"all accepted methods: MKCOL", "MKCOL / HTTP/1.1\r\n\r\n", 20, "MKCOL", "/"},
    {"PROPFIND", "PROPFIND / HTTP/1.1\r\n\r\n", 23, "PROPFIND", "/"},
    {"headers and body length", "POST / HTTP/1.1\r\nHost: x\r\ncontent-LENGTH: 5\r\n\r\nhello", 47, "POST", "/", 2, 5},
    {"two equal lengths", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 005\r\n\r\n", 59, "POST", "/", 2, 5},
    {"largest body", "POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n", 45, "POST", "/", 1, 67108864},
    {"expect continue", "POST / HTTP/1.1\r\nExpect: 100-Continue\r\n\r\n", 41, "POST", "/", 1, 0, true},
    {"websocket needs both headers", "GET / HTTP/1.1\r\nsec-websocket-key: k\r\nSec-WebSocket-Version: 13\r\n\r\n", 67,
     "GET", "/", 2, 0, false, true},
    {"websocket key alone", "GET / HTTP/1.1\r\nSec-WebSocket-Key: k\r\n\r\n", 40, "GET", "/", 1},
    {"bytes from 0x80 pass", "GET /\xc3\xa9 HTTP/1.1\r\nX: \xff\r\n\r\n", 26, "GET", "/\xc3\xa9", 1},
    {"30 headers kept", "GET / HTTP/1.1\r\n" + Headers(30) + "\r\n", 249, "GET", "/", 30},
    {"31st header dropped", "GET / HTTP/1.1\r\n" + Headers(31) + "\r\n", 257, "GET", "/", 30},
    {"length beyond the 30th still frames", "POST / HTTP/1.1\r\n" + Headers(30) + "Content-Length: 3\r\n\r\n",
     269, "POST", "/", 30, 3},
    {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", kHeadIncomplete},
    {"only blanks", "\r\n\r\n  ", kHeadIncomplete},
    {"empty", "", kHeadIncomplete},
    {"unknown method", "PATCH / HTTP/1.1\r\n\r\n", kHeadBad},
    {"lower-case method", "get / HTTP/1.1\r\n\r\n", kHeadBad},
    {"version 2.0", "GET / HTTP/2.0\r\n\r\n", kHeadBad},
    {"version 0.9 without version", "GET /\r\n\r\n", kHeadBad},
    {"target without slash", "GET x HTTP/1.1\r\n\r\n", kHeadBad},
    {"absolute target", "GET http://a/ HTTP/1.1\r\n\r\n", kHeadBad},
    {"tab is a control byte", "GET /\t HTTP/1.1\r\n\r\n", kHeadBad},
    {"NUL in a header", "GET / HTTP/1.1\r\nA: \0b\r\n\r\n"s, kHeadBad},
    {"DEL", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", kHeadBad},
    {"control byte before the head is complete", "GET /\x01", kHeadBad},
    {"length with sign", "POST / HTTP/1.1\r\nContent-Length: +5\r\n\r\n", kHeadBad},
    {"length negative", "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", kHeadBad},
    {"length empty", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", kHeadBad},
    {"length hex", "POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", kHeadBad},
    {"length with junk", "POST / HTTP/1.1\r\nContent-Length: 5 5\r\n\r\n", kHeadBad},
    {"length over 2^32", "POST / HTTP/1.1\r\nContent-Length: 4294967296\r\n\r\n", kHeadBad},
    {"length over the body cap", "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n", kHeadBad},
    {"two lengths disagree", "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", kHeadBad},
    {"transfer encoding", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", kHeadBad},
    {"transfer encoding beyond the 30th", "POST / HTTP/1.1\r\n" + Headers(30) + "transfer-encoding: x\r\n\r\n", kHeadBad},
    {"head over 16384 bytes", "GET / HTTP/1.1\r\nA: " + std::string(16400, 'a') + "\r\n\r\n", kHeadBad},
    {"incomplete over 16384 bytes", "GET / HTTP/1.1\r\nA: " + std::string(16400, 'a'), kHeadBad},
    {"leading blanks do not count towards the limit", std::string(16400, '\n') + kGet, 16418, "GET", "/"},
    {"blank between length name and colon", "POST / HTTP/1.1\r\nContent-Length : 3\r\n\r\nabc", kHeadBad},
    {"length name followed by a blank", "POST / HTTP/1.1\r\nContent-Length 5\r\n\r\nhello", kHeadBad},
    {"transfer-encoding name followed by a blank", "POST / HTTP/1.1\r\ntransfer-encoding chunked\r\n\r\n", kHeadBad},
    {"folded line", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", kHeadBad},
    {"first header line folded", "GET / HTTP/1.1\r\n A: b\r\n\r\n", kHeadBad},
    {"other names may still be followed by a blank", "GET / HTTP/1.1\r\nX-Length 5\r\n\r\n", 30, "GET", "/", 1},
};

void ExpectHead(const SCase& c, long got, const SRequestHead& head) {
  ASSERT_EQ(got, c.result);
  if (got <= 0) return;
  EXPECT_EQ(head.method, c.method);
  EXPECT_EQ(head.target, c.target);
  EXPECT_EQ(head.headerCount, c.headers);
  EXPECT_EQ(head.contentLength, c.contentLength);
  EXPECT_EQ(head.expectContinue, c.expectContinue);
  EXPECT_EQ(head.websocketUpgrade, c.websocket);
}

TEST(RequestParser, WholeInput) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    CGuardedBuffer buf(c.input);
    SRequestHead head;
    ExpectHead(c, ParseRequestHead(buf.data(), c.input.size(), &head), head);
  }
}

// Every prefix that stops before the end of the head is incomplete, unless a
// bad byte is already in it; the head never depends on the bytes after it.
TEST(RequestParser, EveryPrefix) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    const std::size_t stop = c.result > 0 ? std::size_t(c.result) : c.input.size();
    for (std::size_t k = 0; k < stop; ++k) {
      CGuardedBuffer buf(c.input.substr(0, k));
      SRequestHead head;
      const long got = ParseRequestHead(buf.data(), k, &head);
      if (c.result == kHeadBad) {
        ASSERT_TRUE(got == kHeadIncomplete || got == kHeadBad) << k;
      } else {
        ASSERT_EQ(got, kHeadIncomplete) << k;
      }
    }
  }
}

// Split in two at every byte: a scan of the first part, then one of the
// whole that resumes where it stopped, finds what one scan of the whole finds.
TEST(RequestParser, SplitAtEveryByte) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    CGuardedBuffer all(c.input);
    for (std::size_t k = 0; k <= c.input.size(); ++k) {
      CGuardedBuffer first(c.input.substr(0, k));
      SHeadScan scan;
      SRequestHead head;
      const long early = ParseRequestHead(first.data(), k, &scan, &head);
      if (early != kHeadIncomplete) {
        if (c.result > 0) {
          ASSERT_EQ(early, c.result) << k;
        }
        continue;
      }
      ExpectHead(c, ParseRequestHead(all.data(), c.input.size(), &scan, &head), head);
    }
  }
}

// As a connection scans: one byte more each time, each scan resuming where
// the last one stopped; it must find the same head as one scan of everything.
TEST(RequestParser, OneByteAtATime) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    long got = kHeadIncomplete;
    SHeadScan scan;
    SRequestHead head;
    std::unique_ptr<CGuardedBuffer> buf;  // the views point into the last one
    for (std::size_t k = 1; k <= c.input.size() && got == kHeadIncomplete; ++k) {
      buf = std::make_unique<CGuardedBuffer>(c.input.substr(0, k));
      got = ParseRequestHead(buf->data(), k, &scan, &head);
    }
    if (c.result == kHeadIncomplete || got == kHeadBad)
      EXPECT_EQ(got, c.result);
    else
      ExpectHead(c, got, head);
  }
}

TEST(RequestParser, HeaderNamesAndValues) {
  const std::string in = "GET / HTTP/1.1\r\nName: value with  blanks \r\nA:: :b\r\nNoColon\r\nX y\r\n\r\n";
  SRequestHead head;
  ASSERT_GT(ParseRequestHead(in.data(), in.size(), &head), 0);
  ASSERT_EQ(head.headerCount, 4);
  EXPECT_EQ(head.headers[0].name, "Name");
  EXPECT_EQ(head.headers[0].value, "value with  blanks ");
  EXPECT_EQ(head.headers[1].name, "A");
  EXPECT_EQ(head.headers[1].value, "b");
  EXPECT_EQ(head.headers[2].name, "NoColon");
  EXPECT_EQ(head.headers[2].value, "");
  EXPECT_EQ(head.headers[3].name, "X");
  EXPECT_EQ(head.headers[3].value, "y");
}

}  // namespace

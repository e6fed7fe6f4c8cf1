/*
 * Pins down the exact bytes a response leaves in a connection's m_out. A table pairs a request
 * kind and a series of calls (status, headers, failure, body) with the full text expected, and one
 * test plays it on a fresh connection per case. The body goes through Respond, which reads the
 * global g_usualHead to decide whether the writer is also offered a ready-made 200 head, so one
 * table covers both ways. Further tests offer a head of the wrong length, hand over a held body
 * instead of a copied one, and check header names and values.
 */
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "http/connection.h"
#include "http/exchange.h"
#include "http/http_token.h"

namespace {

using namespace std::string_literals;

const std::string kClose = "Connection: close\r\n";
// Built from kClose, so it must stay below it: constants of one file are initialized in order of
// definition. It carries the blank line that ends the head, so what follows it in an expected text
// is the first chunk's size line.
const std::string kChunked = kClose + "Transfer-Encoding: chunked\r\n\r\n";
const std::string kDate = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";
const std::string kKeepAlive = "Keep-Alive: timeout=5\r\n";

// What the request was.
enum ERequestKind : unsigned {
  kPlain = 0,
  kHeadMethod = 1u << 0,
  kHttp10 = 1u << 1,
  kFrames = 1u << 2,      // an upgrade on a server without WebSocket
  // Sets lengthFramed, while kPersistent sets persistent. They are separate bits because a server
  // that keeps connections still closes after its last response, which then has both a
  // Content-Length and "Connection: close".
  kKeptServer = 1u << 3,  // a server that keeps connections
  kPersistent = 1u << 4,  // ... and this response keeps it open
};

struct SCase {
  const char* label;
  unsigned kind;
  // Runs against a connection whose request is already set up from kind. It takes nothing but the
  // connection, which is why the choice of ready head reaches Respond through a global.
  std::function<void(SConnection&)> calls;
  std::string wire;
};

// The ready head is left empty here, so the writer has to put the response together line by line.
const SServerHead kServer{kDate, kKeepAlive, {}};
// The usual 200 heads an engine server makes from the same lines, for the
// body's length: by length on a server that keeps connections, in one chunk
// to the close on one that does not. Written out here, not taken from the
// writer, so that the wire bytes are checked against the general path's.
const std::string kKeptOkPrefix = "HTTP/1.1 200 OK\r\n" + kDate + kKeepAlive + "Content-Length: ";
// Ends after the blank line, so just the chunk size line is missing. kKeptOkPrefix stops in the
// middle of its Content-Length line and still needs the digits, the line end and the blank line.
const std::string kClosingOkPrefix = "HTTP/1.1 200 OK\r\n" + kDate + kChunked;

enum class EUsualHead { kNone, kKept, kClosing };
// Set by WireBytes for each pass over the table and put back to kNone at its end. Respond reads it
// at the moment a case calls it.
EUsualHead g_usualHead = EUsualHead::kNone;
void Respond(SConnection& c, std::string_view body) {
  char digits[kLengthAndEndBytes];
  switch (g_usualHead) {
    case EUsualHead::kNone:
      WriteResponse(c, body, kServer);
      return;
    case EUsualHead::kKept: {
      // The string is built after both arguments are evaluated, so the digits are already in the
      // buffer when it copies them. A body of 1234 bytes gives the prefix followed by "1234", a
      // line end and the blank line.
      const std::string head = kKeptOkPrefix + std::string(digits, WriteLengthAndEnd(digits, body.size()));
      WriteResponse(c, body, {kDate, kKeepAlive, head, body.size(), false});
      return;
    }
    case EUsualHead::kClosing: {
      // The size is in hexadecimal: 26 body bytes give "1A" and a line end, where the length form
      // would say "26".
      const std::string head = kClosingOkPrefix + std::string(digits, WriteChunkSizeLine(digits, body.size()));
      WriteResponse(c, body, {kDate, kKeepAlive, head, body.size(), true});
      return;
    }
  }
}

const SCase kCases[] = {
    {"empty body", 0, [](SConnection& c) { Respond(c, ""); }, "HTTP/1.1 200 OK\r\n" + kDate + kChunked + "0\r\n\r\n"},
    {"body as one chunk, size in upper-case hex", 0, [](SConnection& c) { Respond(c, std::string(26, 'x')); },
     "HTTP/1.1 200 OK\r\n" + kDate + kChunked + "1A\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n"},
    {"zero bytes count", 0, [](SConnection& c) { Respond(c, "a\0b"s); },
     "HTTP/1.1 200 OK\r\n" + kDate + kChunked + "3\r\na\0b\r\n0\r\n\r\n"s},
    {"status then headers in call order", 0,
     [](SConnection& c) {
       // The status comes before the first header, so it still counts; the next case shows the
       // other order.
       SetResponseStatus(c, 404);
       AddResponseHeader(c, "B", "2");
       AddResponseHeader(c, "A", "1");
       Respond(c, "x");
     },
     "HTTP/1.1 404 Not Found\r\n" + kDate + "B: 2\r\nA: 1\r\n" + kChunked + "1\r\nx\r\n0\r\n\r\n"},
    {"header first fixes 200", 0,
     [](SConnection& c) {
       // Adding a header settles the status at 200, so the 404 on the next line changes nothing.
       AddResponseHeader(c, "Content-Type", "text/plain");
       SetResponseStatus(c, 404);
       Respond(c, "");
     },
     "HTTP/1.1 200 OK\r\n" + kDate + "Content-Type: text/plain\r\n" + kChunked + "0\r\n\r\n"},
    {"the script's framing headers are dropped", 0,
     [](SConnection& c) {
       // These four names describe framing and the connection, which the writer decides itself.
       // Letting them through would put two contradicting framings in one head. The mixed
       // spellings show that the names are matched without regard to case.
       AddResponseHeader(c, "Content-Length", "99");
       AddResponseHeader(c, "transfer-encoding", "gzip");
       AddResponseHeader(c, "CONNECTION", "keep-alive");
       AddResponseHeader(c, "Keep-Alive", "timeout=99");
       AddResponseHeader(c, "A", "1");
       Respond(c, "x");
     },
     "HTTP/1.1 200 OK\r\n" + kDate + "A: 1\r\n" + kChunked + "1\r\nx\r\n0\r\n\r\n"},
    {"the script's own Date, in any case, replaces the server's", kKeptServer | kPersistent,
     [](SConnection& c) {
       AddResponseHeader(c, "A", "1");
       // The line stays where the script added it, in the script's spelling, and the server's own
       // Date line is left out so that the head has one date.
       AddResponseHeader(c, "dATE", "Thu, 01 Jan 1970 00:00:00 GMT");
       AddResponseHeader(c, "keep-alive", "timeout=99");
       Respond(c, "");
     },
     "HTTP/1.1 200 OK\r\nA: 1\r\ndATE: Thu, 01 Jan 1970 00:00:00 GMT\r\n" + kKeepAlive + "Content-Length: 0\r\n\r\n"},
    {"kept HTTP/1.1: length, the idle time, no connection header", kKeptServer | kPersistent,
     [](SConnection& c) { Respond(c, std::string(1234, 'x')); },
     "HTTP/1.1 200 OK\r\n" + kDate + kKeepAlive + "Content-Length: 1234\r\n\r\n" + std::string(1234, 'x')},
    {"kept HTTP/1.0: says keep-alive", kKeptServer | kPersistent | kHttp10, [](SConnection& c) { Respond(c, "hi"); },
     "HTTP/1.1 200 OK\r\n" + kDate + "Connection: keep-alive\r\n" + kKeepAlive + "Content-Length: 2\r\n\r\nhi"},
    {"last response of a kept server: close, still by length", kKeptServer, [](SConnection& c) { Respond(c, ""); },
     "HTTP/1.1 200 OK\r\n" + kDate + kClose + "Content-Length: 0\r\n\r\n"},
    {"kept HEAD and 204: no framing, no body", kKeptServer | kPersistent | kHeadMethod,
     [](SConnection& c) { Respond(c, "hello"); }, "HTTP/1.1 200 OK\r\n" + kDate + kKeepAlive + "\r\n"},
    {"kept 304", kKeptServer | kPersistent,
     [](SConnection& c) {
       // A 304 ends with its head, so neither a Content-Length line nor the "hello" may appear.
       // Stray body bytes on a kept connection would be read as the start of the next response.
       SetResponseStatus(c, 304);
       Respond(c, "hello");
     },
     "HTTP/1.1 304 Not Modified\r\n" + kDate + kKeepAlive + "\r\n"},
    {"HTTP/1.0: unframed", kHttp10, [](SConnection& c) { Respond(c, "hello"); },
     "HTTP/1.1 200 OK\r\n" + kDate + kClose + "\r\nhello"},
    {"HEAD: head only", kHeadMethod,
     [](SConnection& c) {
       AddResponseHeader(c, "A", "1");
       Respond(c, "hello");
     },
     "HTTP/1.1 200 OK\r\n" + kDate + "A: 1\r\n" + kClose + "\r\n"},
    {"HEAD over HTTP/1.0", kHeadMethod | kHttp10, [](SConnection& c) { Respond(c, "hello"); },
     "HTTP/1.1 200 OK\r\n" + kDate + kClose + "\r\n"},
    {"204: no body bytes", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 204);
       Respond(c, "hello");
     },
     "HTTP/1.1 204 No Content\r\n" + kDate + kClose + "\r\n"},
    {"304", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 304);
       Respond(c, "");
     },
     "HTTP/1.1 304 Not Modified\r\n" + kDate + kClose + "\r\n"},
    {"1xx is no final status: 500", 0,
     [](SConnection& c) {
       // A 1xx is an interim answer, and a client would go on waiting for the final one. The body
       // is still sent under the 500.
       SetResponseStatus(c, 101);
       Respond(c, "x");
     },
     "HTTP/1.1 500 Server Error\r\n" + kDate + kChunked + "1\r\nx\r\n0\r\n\r\n"},
    {"600 and up: 500", kKeptServer | kPersistent,
     [](SConnection& c) {
       SetResponseStatus(c, 600);
       Respond(c, "x");
     },
     "HTTP/1.1 500 Server Error\r\n" + kDate + kKeepAlive + "Content-Length: 1\r\n\r\nx"},
    {"failed handler: 500, headers kept", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 201);
       AddResponseHeader(c, "A", "1");
       // The failure replaces the 201 even though the header before it had already settled the
       // status. Headers added so far survive.
       FailResponse(c);
       Respond(c, "");
     },
     "HTTP/1.1 500 Server Error\r\n" + kDate + "A: 1\r\n" + kChunked + "0\r\n\r\n"},
    {"failed handler keeps its own 4xx", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 404);
       FailResponse(c);
       Respond(c, "");
     },
     "HTTP/1.1 404 Not Found\r\n" + kDate + kChunked + "0\r\n\r\n"},
    {"failed handler with a status past 599: 500", 0,
     [](SConnection& c) {
       SetResponseStatus(c, 999);
       FailResponse(c);
       Respond(c, "");
     },
     "HTTP/1.1 500 Server Error\r\n" + kDate + kChunked + "0\r\n\r\n"},
    {"WebSocket frames: chunks, no last chunk; the head is fixed after the first", kFrames,
     [](SConnection& c) {
       // The first Respond sends the head with A and one chunk. By the time B, the 404 and the
       // failure arrive the head is gone, so they leave no trace, and the second Respond adds just
       // its own chunk.
       AddResponseHeader(c, "A", "1");
       Respond(c, "one");
       AddResponseHeader(c, "B", "2");
       SetResponseStatus(c, 404);
       FailResponse(c);
       Respond(c, "two");
     },
     "HTTP/1.1 200 OK\r\n" + kDate + "A: 1\r\n" + kChunked + "3\r\none\r\n3\r\ntwo\r\n"},
    {"WebSocket frames with the usual head's shape: still no last chunk", kFrames,
     [](SConnection& c) { Respond(c, "one"); }, "HTTP/1.1 200 OK\r\n" + kDate + kChunked + "3\r\none\r\n"},
};

// Every case twice: the server's constant head for the usual answer must
// make the bytes the general path makes, and be left alone by the others.
TEST(ResponseWriter, WireBytes) {
  // Both ready heads are offered to all cases, also to those they do not suit, such as a closing
  // head on a kept connection. The expected bytes are the same in each pass.
  for (const EUsualHead usual : {EUsualHead::kNone, EUsualHead::kKept, EUsualHead::kClosing}) {
    g_usualHead = usual;
    SCOPED_TRACE(int(usual));
    for (const SCase& c : kCases) {
      SCOPED_TRACE(c.label);
      SConnection conn;
      conn.m_request = std::make_unique<SRequestState>();
      SRequestState& r = *conn.m_request;
      r.headMethod = c.kind & kHeadMethod;
      r.http10 = c.kind & kHttp10;
      r.lengthFramed = c.kind & kKeptServer;
      r.persistent = c.kind & kPersistent;
      if (c.kind & kFrames) conn.m_phase = EPhase::kFrameChunks;
      c.calls(conn);
      EXPECT_EQ(conn.m_out, c.wire);
      // The collected header lines must be used up by the response, including B in the frames
      // case, which came after the head was sent.
      EXPECT_TRUE(r.headerLines.empty());
    }
  }
  g_usualHead = EUsualHead::kNone;
}

// A usual head made for another length is not the body's: the length comes
// from the body, whatever the cache last held.
TEST(ResponseWriter, UsualHeadOfAnotherLengthIsLeftAlone) {
  for (const bool kept : {true, false}) {
    SCOPED_TRACE(kept);
    SConnection conn;
    conn.m_request = std::make_unique<SRequestState>();
    conn.m_request->lengthFramed = conn.m_request->persistent = kept;
    const std::string head = kept ? kKeptOkPrefix + "5\r\n\r\n" : kClosingOkPrefix + "5\r\n";
    // Head and stated length agree on 5, but the body has 3 bytes. Using the head unchecked would
    // announce two bytes that never come.
    WriteResponse(conn, "abc", {kDate, kKeepAlive, head, 5, !kept});
    EXPECT_EQ(conn.m_out, kept ? kKeptOkPrefix + "3\r\n\r\nabc" : kClosingOkPrefix + "3\r\nabc\r\n0\r\n\r\n");
  }
}

TEST(ResponseWriter, StatusIsRecorded) {
  SConnection conn;
  conn.m_request = std::make_unique<SRequestState>();
  SetResponseStatus(conn, 201);
  EXPECT_EQ(conn.m_request->statusCode, 201);
  // The first status wins: the second call leaves the 201 in place.
  SetResponseStatus(conn, 404);
  EXPECT_EQ(conn.m_request->statusCode, 201);
}

// A large body handed over with a record of where it lies goes out as the
// same bytes as a copied one, for every framing, and its owner hears once
// that it is no longer needed: when the record goes, or at once where no
// body bytes are sent.
TEST(ResponseWriter, HeldBodyMakesTheSameBytes) {
  const std::string body(kHeldBodyBytes + 3, 'b');
  const unsigned kinds[] = {0, kHttp10, kKeptServer, kKeptServer | kPersistent, kKeptServer | kHttp10 | kPersistent,
                            kHeadMethod, kKeptServer | kHeadMethod, kFrames};
  for (unsigned kind : kinds) {
    SCOPED_TRACE(kind);
    int released = 0;
    // The counter travels as the untyped pointer and the token is 1, so released counts the calls.
    const BodyRelease release = [](void* count, int token) noexcept { *static_cast<int*>(count) += token; };
    std::string wire[2];
    for (int held = 0; held < 2; ++held) {
      SConnection conn;
      conn.m_request = std::make_unique<SRequestState>();
      SRequestState& r = *conn.m_request;
      r.headMethod = kind & kHeadMethod;
      r.http10 = kind & kHttp10;
      r.lengthFramed = kind & kKeptServer;
      r.persistent = kind & kPersistent;
      if (kind & kFrames) conn.m_phase = EPhase::kFrameChunks;
      // A record is made in both rounds but handed over just in the second. In the first,
      // hold.reset() below releases it.
      auto hold = std::make_unique<SHeldBody>(body, release, &released, 1);
      WriteResponse(conn, body, kServer, held ? &hold : nullptr);
      const bool bodyless = kind & kHeadMethod;
      // With a body to send, the record moves into the connection and hold is left null. For HEAD
      // it stays with the caller.
      EXPECT_EQ(conn.m_held != nullptr, held && !bodyless);
      EXPECT_EQ(hold == nullptr, held && !bodyless);
      hold.reset();
      wire[held] = conn.m_out;
      if (conn.m_held) {
        EXPECT_EQ(conn.m_out.find(body), std::string::npos) << "copied as well as held";
        // m_held->at is the offset in m_out where the body belongs. Splicing it in there puts it
        // between the chunk size line and the chunk's end, which m_out already contains.
        wire[held].insert(conn.m_held->at, body);
      }
    }
    EXPECT_EQ(wire[1], wire[0]);
    // Both connections are gone by now, so a record still held has been released too: one call per
    // round makes 2. A 3 would mean a double release, a 1 a lost one.
    EXPECT_EQ(released, 2);
  }
}

TEST(ResponseWriter, HeaderNamesAndValues) {
  for (const char* name : {"A", "X-Path", "!#$%&'*+-.^_`|~09az"}) EXPECT_TRUE(IsToken(name)) << name;
  // The s suffix keeps the length, so "a\0" reaches the check as two bytes instead of being cut at
  // the NUL.
  for (std::string name : {""s, "A B"s, "A:"s, "A\r"s, "(a)"s, "a\0"s, "\xc3\xa9"s, "a\x7f"s, "a/b"s})
    EXPECT_FALSE(IsToken(name)) << name;
  // Control bytes and bytes above ASCII pass in a value. The refused ones below are CR, LF and
  // NUL; a CR or LF would let a value break out of its header line.
  for (const char* value : {"", " spaces  inside ", "\t\x01\x7f\xff", "a:b"}) EXPECT_TRUE(IsHeaderValue(value)) << value;
  for (std::string value : {"a\rb"s, "a\nb"s, "a\0b"s, "\r\n"s}) EXPECT_FALSE(IsHeaderValue(value)) << value;
}

}  // namespace

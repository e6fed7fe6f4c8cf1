/*
 * Drives a WebSocket session with client frames built by hand and compares the messages it
 * delivers, the bytes it answers and whether it closed. Client() makes the input, Server() and
 * CloseFrame() the expected answers, and Feed() plays the connection: it appends input in steps,
 * calls Next until a frame is incomplete, and drops what was consumed. Further tests cover the
 * size caps, the writer's own frames, and a close begun by the server, which has its own feeding
 * loop because BeginClose must come first.
 */
#include "http/websocket_session.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "http/limits.h"
#include "http/websocket_frame.h"
#include "http/websocket_writer.h"

namespace {

// A client frame: masked unless told otherwise; flags holds FIN and RSV bits.
std::string Client(unsigned char opcode, const std::string& payload, bool fin = true, bool masked = true,
                   unsigned char rsv = 0) {
  std::string f;
  // FIN, reserved bits and opcode share the first byte: a final text frame with rsv 0x40 starts
  // with 0xc1.
  f.push_back(char((fin ? 0x80 : 0) | rsv | opcode));
  const char maskBit = masked ? char(0x80) : 0;
  const std::size_t n = payload.size();
  // The shortest length form that fits is used, high byte first. 70000 is 0x11170, so it goes out
  // as 127 and then 00 00 00 00 00 01 11 70.
  if (n < 126) {
    f.push_back(char(maskBit | char(n)));
  } else if (n < 65536) {
    f.push_back(char(maskBit | 126));
    f.push_back(char(n >> 8));
    f.push_back(char(n & 0xff));
  } else {
    f.push_back(char(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((std::uint64_t(n) >> (8 * i)) & 0xff));
  }
  // 0xfa does not fit a signed char, and without the cast the braces would reject it as a
  // narrowing conversion.
  const char mask[4] = {0x37, char(0xfa), 0x21, 0x3d};
  if (masked) f.append(mask, 4);
  for (std::size_t i = 0; i < n; ++i) f.push_back(char(payload[i] ^ (masked ? mask[i % 4] : 0)));
  return f;
}

std::string Server(unsigned char opcode, const std::string& payload) {
  std::string out;
  // Expected answers rest on this writer's encoding rather than on spelled-out bytes.
  AppendWebSocketFrame(out, opcode, payload.data(), payload.size());
  return out;
}

std::string CloseFrame(std::uint16_t code, const std::string& reason = "") {
  // The code goes high byte first, before the reason: 1000 is 0x03e8 and gives 03 e8.
  return Server(kOpClose, std::string{char(code >> 8), char(code & 0xff)} + reason);
}

// What one run of Feed gathered: messages in order of arrival, every byte the session answered,
// and whether it ended with a close.
struct SRun {
  std::vector<std::pair<bool, std::string>> messages;  // binary?, payload
  std::string out;
  bool closed = false;
};

// Feeds the stream step bytes at a time, keeping what was not taken, as the
// engine keeps a connection's input.
SRun Feed(const std::string& stream, std::size_t step, std::size_t maxMessage = kMaxBodyBytes) {
  CWebSocketSession session(maxMessage);
  SRun r;
  std::string buf;
  std::size_t fed = 0;
  for (;;) {
    // One append can complete several frames, so the session is asked again until it reports
    // kIncomplete; only then is more input added.
    for (;;) {
      const SWebSocketStep s = session.Next(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), r.out);
      if (s.kind == EWebSocketStep::kIncomplete) break;
      // The payload is copied before the erase below, since a view into buf would not survive it.
      if (s.kind == EWebSocketStep::kMessage) r.messages.emplace_back(s.binary, std::string(s.message));
      buf.erase(0, s.consumed);
      // Input after the close is never offered, which is why the "late" text in the table yields
      // no message.
      if (s.kind == EWebSocketStep::kClose) {
        r.closed = true;
        return r;
      }
    }
    // Tested only after the buffer is drained, so the last bytes are still processed. For a stream
    // that is not empty, step must be above 0, or nothing would be added and the loop would not
    // end.
    if (fed == stream.size()) return r;
    const std::size_t n = std::min(step, stream.size() - fed);
    buf.append(stream, fed, n);
    fed += n;
  }
}

using Messages = std::vector<std::pair<bool, std::string>>;

TEST(WebSocketSession, MessagesControlFramesAndCloseCodes) {
  const std::string big(70000, 'x');
  const std::string mid(300, 'y');
  const std::string ping125(125, 'p');
  // Breaches of framing close with 1002 and bad UTF-8 in a text or close reason with 1007;
  // messages finished before that still count. The close payloads are codes in hex: 03 e8 is 1000,
  // 0f a0 is 4000, 03 ed is 1005, 03 e7 is 999 and 0b b7 is 2999. "\x03\xe8" "bye" is written in
  // two pieces because the b would otherwise be read as another hex digit.
  const struct {
    const char* name;
    std::string in;
    Messages messages;
    std::string out;
    bool closed;
  } cases[] = {
      {"text", Client(kOpText, "hello"), {{false, "hello"}}, "", false},
      {"binary", Client(kOpBinary, std::string("\xff\x00", 2)), {{true, std::string("\xff\x00", 2)}}, "", false},
      {"empty text", Client(kOpText, ""), {{false, ""}}, "", false},
      {"16- and 64-bit lengths", Client(kOpText, mid) + Client(kOpBinary, big), {{false, mid}, {true, big}}, "", false},
      {"fragments",
       Client(kOpText, "Hel", false) + Client(kOpContinuation, "", false) + Client(kOpContinuation, "lo"),
       {{false, "Hello"}}, "", false},
      {"control frames between fragments",
       Client(kOpBinary, "ab", false) + Client(kOpPing, "?") + Client(kOpPong, "") + Client(kOpContinuation, "cd"),
       {{true, "abcd"}}, Server(kOpPong, "?"), false},
      {"ping gets its payload back", Client(kOpPing, ping125) + Client(kOpPing, ""), {},
       Server(kOpPong, ping125) + Server(kOpPong, ""), false},
      {"close echoes the code", Client(kOpClose, "\x03\xe8" "bye") + Client(kOpText, "late"), {}, CloseFrame(1000),
       true},
      {"close in the private range", Client(kOpClose, "\x0f\xa0"), {}, CloseFrame(4000), true},
      {"close without a code", Client(kOpClose, ""), {}, Server(kOpClose, ""), true},
      {"close of one byte", Client(kOpClose, "\x03"), {}, CloseFrame(1002), true},
      {"close code 1005 is not sendable", Client(kOpClose, "\x03\xed"), {}, CloseFrame(1002), true},
      {"close code 999", Client(kOpClose, "\x03\xe7"), {}, CloseFrame(1002), true},
      {"close code 2999", Client(kOpClose, "\x0b\xb7"), {}, CloseFrame(1002), true},
      {"close reason not UTF-8", Client(kOpClose, "\x03\xe8\xff"), {}, CloseFrame(1007), true},
      {"unmasked", Client(kOpText, "hi", true, false), {}, CloseFrame(1002), true},
      {"reserved bit", Client(kOpText, "hi", true, true, 0x40), {}, CloseFrame(1002), true},
      {"reserved data opcode", Client(0x3, "hi"), {}, CloseFrame(1002), true},
      {"reserved control opcode", Client(0xb, "hi"), {}, CloseFrame(1002), true},
      {"control over 125 bytes", Client(kOpPing, std::string(126, 'p')), {}, CloseFrame(1002), true},
      {"fragmented control", Client(kOpPing, "p", false), {}, CloseFrame(1002), true},
      {"continuation with nothing open", Client(kOpContinuation, "x"), {}, CloseFrame(1002), true},
      {"new message inside a fragmented one", Client(kOpText, "a", false) + Client(kOpText, "b"), {},
       CloseFrame(1002), true},
      {"text not UTF-8", Client(kOpText, "ok") + Client(kOpText, "\xc0\x80"), {{false, "ok"}}, CloseFrame(1007), true},
      {"code point split over fragments",
       Client(kOpText, "caf\xc3", false) + Client(kOpContinuation, "\xa9"), {{false, "caf\xc3\xa9"}}, "", false},
      {"text ends inside a code point", Client(kOpText, "\xe2\x82"), {}, CloseFrame(1007), true},
      {"bad first fragment fails before the rest",
       Client(kOpText, "\xff", false), {}, CloseFrame(1007), true},
      {"binary need not be UTF-8", Client(kOpBinary, "\xc0\x80"), {{true, "\xc0\x80"}}, "", false},
  };
  for (const auto& c : cases) {
    // Whole input puts several frames in the buffer at once, single bytes stop at every point of a
    // header and payload, and 7 cuts at shifting places. The outcome must not depend on the split.
    for (std::size_t step : {c.in.size(), std::size_t(1), std::size_t(7)}) {
      SCOPED_TRACE(std::string(c.name) + ", fed " + std::to_string(step) + " bytes at a time");
      const SRun r = Feed(c.in, step);
      EXPECT_EQ(r.messages, c.messages);
      EXPECT_EQ(r.out, c.out);
      EXPECT_EQ(r.closed, c.closed);
    }
  }
}

TEST(WebSocketSession, MessageOverTheCapClosesWith1009OnItsHeader) {
  // Only headers arrive: the answer must not wait for the payload.
  auto header = [](unsigned char opcode, bool fin, std::uint64_t n) {
    // The second byte is the mask bit with 127, so the length takes eight bytes whatever its
    // value; the text "mask" merely fills the four key bytes.
    std::string h{char((fin ? 0x80 : 0) | opcode), char(0x80 | 127)};
    for (int i = 7; i >= 0; --i) h.push_back(char((n >> (8 * i)) & 0xff));
    return h + "mask";
  };
  // 1024 bytes are held from this fragment. A continuation of cap - 1023 makes cap + 1 and is
  // refused, while cap - 1024 below makes exactly the cap.
  const std::string first = Client(kOpBinary, std::string(1024, 'a'), false);
  const struct {
    const char* name;
    std::string in;
  } cases[] = {
      {"one frame", header(kOpBinary, true, kMaxBodyBytes + 1)},
      {"fragments that add up", first + header(kOpContinuation, true, kMaxBodyBytes - 1023)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SRun r = Feed(c.in, c.in.size());
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.out, CloseFrame(1009));
  }
  // Exactly at the cap is still a message: its header alone is not refused.
  CWebSocketSession s;
  std::string buf = first + header(kOpContinuation, true, kMaxBodyBytes - 1024), out;
  auto* p = reinterpret_cast<unsigned char*>(buf.data());
  // The first fragment is taken but completes no message, so the step is kFrame. The next call
  // starts right behind it, which only makes sense if this one succeeded.
  ASSERT_EQ(s.Next(p, buf.size(), out).kind, EWebSocketStep::kFrame);
  EXPECT_EQ(s.Next(p + first.size(), buf.size() - first.size(), out).kind, EWebSocketStep::kIncomplete);
  // Only the first fragment's payload counts as held; the header that is still waiting for its
  // payload adds nothing.
  EXPECT_EQ(s.HeldBytes(), 1024u);
  EXPECT_EQ(out, "");
}

// A server's own body cap holds for its messages, whole or in fragments.
TEST(WebSocketSession, ServerCapHoldsForMessages) {
  // With a cap of 16 the fragments of 10 and 7 bytes each fit, but together make 17, so the sum
  // has to be checked and not just each frame.
  const struct {
    const char* name;
    std::string in;
    bool delivered;
  } cases[] = {
      {"at the cap", Client(kOpText, std::string(16, 'a')), true},
      {"one byte over", Client(kOpText, std::string(17, 'a')), false},
      {"fragments that add up", Client(kOpBinary, std::string(10, 'a'), false) +
                                    Client(kOpContinuation, std::string(7, 'a')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SRun r = Feed(c.in, c.in.size(), 16);
    EXPECT_EQ(r.messages.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(r.closed, !c.delivered);
    if (!c.delivered) {
      EXPECT_EQ(r.out, CloseFrame(1009));
    }
  }
}

TEST(WebSocketWriter, ServerFramesDecodeBackUnmasked) {
  // The sizes lie on both sides of each change of length form: the unmasked header is 2 bytes up
  // to 125, 4 up to 65535 and 10 from 65536.
  for (std::size_t n : {0u, 125u, 126u, 65535u, 65536u}) {
    SCOPED_TRACE(n);
    const std::string payload(n, 'z');
    std::string out;
    AppendWebSocketMessage(out, payload.data(), n);
    SWebSocketFrame f;
    ASSERT_EQ(DecodeWebSocketFrame(reinterpret_cast<const unsigned char*>(out.data()), out.size(), &f),
              long(out.size()));
    EXPECT_EQ(f.headerLength, WebSocketHeaderLength(n));
    EXPECT_EQ(f.payloadLength, n);
    EXPECT_FALSE(f.masked);
    EXPECT_TRUE(f.fin);
    EXPECT_EQ(f.opcode, kOpText);
  }
  std::string out;
  // 0xfe cannot occur in UTF-8, so this message goes out as binary: 0x82 is FIN with opcode 2,
  // then length 1 and the byte itself. The payloads of 'z' above went out as text.
  AppendWebSocketMessage(out, "\xfe", 1);
  EXPECT_EQ(out, "\x82\x01\xfe");
}

}  // namespace

namespace {

// The server closed first (a stop): what the peer sends next, and what the session answers.
TEST(WebSocketSession, AfterTheServersCloseOnlyThePeersCloseCounts) {
  // Before a close, a ping is answered and a stray continuation is a 1002 error; here both are
  // dropped, and so is a fragment left open. An unmasked frame still ends the session, but
  // silently.
  const struct {
    const char* name;
    std::string in;
    bool closed;
  } cases[] = {
      {"peer's close ends it, unanswered", Client(kOpClose, std::string("\x03\xe8", 2)), true},
      {"empty close", Client(kOpClose, ""), true},
      {"messages, pings and fragments are dropped",
       Client(kOpText, "late") + Client(kOpPing, "p") + Client(kOpContinuation, "x") +
           Client(kOpText, "a", false) + Client(kOpClose, ""),
       true},
      {"a bad frame ends it without a second close", Client(kOpText, "x", true, false), true},
      {"nothing yet", "", false},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {std::size_t(1), c.in.size() + 1}) {
      SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
      CWebSocketSession session;
      std::string out;
      session.BeginClose(kCloseGoingAway, out);
      EXPECT_EQ(out, CloseFrame(kCloseGoingAway));
      session.BeginClose(kCloseGoingAway, out);  // one close frame, however often asked
      // Answers given after the server's close go into their own string, so that any extra byte
      // shows apart from the close frame in out.
      std::string buf, after;
      bool closed = false;
      std::size_t fed = 0;
      while (!closed) {
        // The first call sees an empty buffer and has to report kIncomplete, since input is added
        // only after that.
        const SWebSocketStep s = session.Next(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), after);
        EXPECT_NE(s.kind, EWebSocketStep::kMessage);
        // Runs after kIncomplete too, so the loop relies on such a step consuming nothing of a
        // partial frame.
        buf.erase(0, s.consumed);
        closed = s.kind == EWebSocketStep::kClose;
        if (s.kind != EWebSocketStep::kIncomplete) continue;
        // All input is used up without a close, as in "nothing yet": closed stays false and the
        // session goes on waiting for the peer.
        if (fed == c.in.size()) break;
        const std::size_t n = std::min(step, c.in.size() - fed);
        buf.append(c.in, fed, n);
        fed += n;
      }
      EXPECT_EQ(closed, c.closed);
      // Neither the peer's close, nor a ping, nor a bad frame may draw an answer once the close
      // frame is out.
      EXPECT_EQ(after, "");
      EXPECT_EQ(out, CloseFrame(kCloseGoingAway));
    }
  }
}

}  // namespace

/*
 * Covers the server's side of the WebSocket opening handshake: the accept value and 101 response
 * made from a client's key, and the decision whether a request asks for the upgrade. Each request
 * in the table goes through the real head parser first, and CheckUpgrade then judges the parsed
 * head. An accepted request must also hand back its key, which is what the response is made from.
 */
#include "http/websocket_handshake.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// 24 base64 characters, two of them padding, stand for 24 / 4 * 3 - 2 = 16 bytes, the length a key
// must have.
constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

TEST(WebSocketHandshake, AcceptOfTheProtocolsOwnExample) {
  EXPECT_EQ(WebSocketAccept(kKey), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  std::string out;
  AppendSwitchingProtocols(out, kKey);
  EXPECT_EQ(out,
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST(WebSocketHandshake, WhichRequestsAskForTheUpgrade) {
  // Ends after its last header line without the blank line that closes a head; the loop below adds
  // that to every case.
  const std::string good = std::string("Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") + kKey +
                           "\r\nSec-WebSocket-Version: 13\r\n";
  // Without "Upgrade: websocket" the answer is kNone, even when key and version are there. Once it
  // is asked for, a missing or malformed part gives kBad, and version 8 gives kWrongVersion.
  // "abc=" is valid base64 but only 2 bytes; the key with "*" keeps the right length of 24, so
  // only a check of its characters can refuse it.
  const struct {
    const char* name;
    std::string head;
    EUpgrade want;
  } cases[] = {
      {"complete", "GET / HTTP/1.1\r\nHost: h\r\n" + good, EUpgrade::kAccept},
      {"names and tokens in any case, lists and blanks",
       std::string("GET /x?y HTTP/1.1\r\nHost: h\r\nupgrade: WebSocket\r\nconnection: keep-alive, UPGRADE\r\n"
                   "sec-websocket-key:   ") + kKey + "  \r\nsec-websocket-version: 13\r\n",
       EUpgrade::kAccept},
      {"Connection on two lines",
       std::string("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: keep-alive\r\nConnection: upgrade\r\n"
                   "Sec-WebSocket-Key: ") + kKey + "\r\nSec-WebSocket-Version: 13\r\n",
       EUpgrade::kAccept},
      {"plain request", "GET / HTTP/1.1\r\nHost: h\r\n", EUpgrade::kNone},
      {"key and version without Upgrade",
       std::string("GET / HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key: ") + kKey + "\r\nSec-WebSocket-Version: 13\r\n",
       EUpgrade::kNone},
      {"another upgrade", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: h2c\r\nConnection: Upgrade\r\n", EUpgrade::kNone},
      {"version 8", std::string("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") +
                        kKey + "\r\nSec-WebSocket-Version: 8\r\n",
       EUpgrade::kWrongVersion},
      {"no version", std::string("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: ") +
                         kKey + "\r\n",
       EUpgrade::kBad},
      {"no key", "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n",
       EUpgrade::kBad},
      {"key not 16 bytes",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: abc=\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       EUpgrade::kBad},
      {"key with a stray byte",
       "GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25j*Q==\r\n"
       "Sec-WebSocket-Version: 13\r\n",
       EUpgrade::kBad},
      {"no Connection: upgrade",
       std::string("GET / HTTP/1.1\r\nHost: h\r\nUpgrade: websocket\r\nConnection: close\r\nSec-WebSocket-Key: ") + kKey +
           "\r\nSec-WebSocket-Version: 13\r\n",
       EUpgrade::kBad},
      {"POST", "POST / HTTP/1.1\r\nHost: h\r\n" + good, EUpgrade::kBad},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n" + good, EUpgrade::kBad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.head + "\r\n";
    SRequestHead head;
    // The parser must take the whole text, blank line included; without a parsed head the check
    // below would mean nothing, hence ASSERT.
    ASSERT_EQ(ParseRequestHead(text.data(), text.size(), &head), long(text.size()));
    std::string_view key;
    EXPECT_EQ(CheckUpgrade(head, &key), c.want);
    if (c.want == EUpgrade::kAccept) {
      // Blanks around the value are not part of the key: one case puts three before it and two
      // after.
      EXPECT_EQ(key, kKey);
    }
  }
}

}  // namespace

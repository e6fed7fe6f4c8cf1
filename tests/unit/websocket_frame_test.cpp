/*
 * Checks the frame decoder and the unmasking against bytes built by hand. Frame() writes a whole
 * frame, which the decoder must measure exactly, and every tried prefix of it must come back as
 * incomplete. Headers that declare too long a payload must be refused, and unmasking is compared
 * with a plain byte-by-byte XOR.
 */
#include "http/websocket_frame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/limits.h"
#include "tests/unit/guarded_buffer.h"

namespace {

std::string Frame(std::size_t payload, bool masked, unsigned char opcode = 1) {
  std::string f;
  f.push_back(char(0x80 | opcode));
  const char maskBit = masked ? char(0x80) : 0;
  // Up to 125 the length sits in the second byte; 126 there announces two length bytes and 127
  // eight, high byte first. A payload of 300 gives 126, 0x01, 0x2c.
  if (payload < 126) {
    f.push_back(char(maskBit | char(payload)));
  } else if (payload < 65536) {
    f.push_back(char(maskBit | 126));
    f.push_back(char(payload >> 8));
    f.push_back(char(payload & 0xff));
  } else {
    f.push_back(char(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(char((std::uint64_t(payload) >> (8 * i)) & 0xff));
  }
  const unsigned char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload; ++i) f.push_back(char('a' + i % 26) ^ (masked ? char(mask[i % 4]) : 0));
  return f;
}

TEST(WebSocketFrame, EachLengthEncodingMaskedAndNot) {
  for (std::size_t payload : {0u, 5u, 125u, 126u, 300u, 65535u, 65536u, 70000u}) {
    for (bool masked : {false, true}) {
      SCOPED_TRACE(std::to_string(payload) + (masked ? " masked" : " plain"));
      std::string bytes = Frame(payload, masked);
      SWebSocketFrame f;
      ASSERT_EQ(DecodeWebSocketFrame(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &f),
                long(bytes.size()));
      EXPECT_EQ(f.payloadLength, payload);
      EXPECT_EQ(f.masked, masked);
      EXPECT_TRUE(f.fin);
      EXPECT_EQ(f.opcode, 1);
      auto* p = reinterpret_cast<unsigned char*>(bytes.data()) + f.headerLength;
      // Unmasking works in place and leaves the header alone, so the prefixes below still carry
      // the same declared length.
      if (masked) UnmaskPayload(p, f.payloadLength, f.mask);
      for (std::size_t i = 0; i < payload; ++i) ASSERT_EQ(p[i], 'a' + i % 26) << i;
      // Every shorter prefix is incomplete, and nothing past it is read.
      for (std::size_t k = 0; k < bytes.size(); k += (k < 300 ? 1 : 997)) {
        CGuardedBuffer buf(bytes.substr(0, k));
        ASSERT_EQ(DecodeWebSocketFrame(reinterpret_cast<const unsigned char*>(buf.data()), k, &f), kFrameIncomplete)
            << k;
      }
    }
  }
}

TEST(WebSocketFrame, DeclaredLengthOverTheCapIsBadAtOnce) {
  // Only the header has arrived: the answer must not wait for the payload.
  for (std::uint64_t declared : {std::uint64_t(kMaxBodyCap) + 1, ~std::uint64_t(0)}) {
    // 14 bytes are a full masked header: 2 + 8 for the length + 4 for the key. 0xff is the mask
    // bit with 127, the eight-byte length form.
    unsigned char h[14] = {0x82, 0xff};
    for (int i = 0; i < 8; ++i) h[2 + i] = (declared >> (8 * (7 - i))) & 0xff;
    SWebSocketFrame f;
    EXPECT_EQ(DecodeWebSocketFrame(h, sizeof h, &f), kFrameBad);
  }
}

// Every length around the block sizes, at every alignment: each byte is
// XORed with the key byte of its own position, and nothing past the end moves.
TEST(WebSocketFrame, UnmaskAgreesWithTheBytewiseRule) {
  const unsigned char mask[4] = {0x12, 0x9a, 0xff, 0x01};
  for (std::size_t length = 0; length <= 100; ++length) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      // The 8 bytes after the payload and the offset bytes before it are compared too, so a write
      // outside the payload shows.
      std::vector<unsigned char> buf(offset + length + 8);
      // 37 is odd, so the at most 111 bytes all differ and a byte taken from the wrong place is
      // noticed.
      for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(i * 37 + 5);
      std::vector<unsigned char> want = buf;
      // The key index counts from the start of the payload, not of the buffer, whatever the
      // offset.
      for (std::size_t i = 0; i < length; ++i) want[offset + i] ^= mask[i & 3];
      UnmaskPayload(buf.data() + offset, length, mask);
      ASSERT_EQ(buf, want) << "length " << length << " offset " << offset;
    }
  }
}

}  // namespace

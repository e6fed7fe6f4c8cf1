#include "http/chunked_body.h"

#include <gtest/gtest.h>

#include <string>

#include "http/limits.h"
#include "tests/unit/guarded_buffer.h"
#include "tests/unit/split_points.h"

namespace {

using namespace std::string_literals;
using R = EChunkedResult;

struct SCase {
  const char* label;
  std::string input;  // the bytes after the head
  R result;
  std::string body = "";       // decoded, for kComplete and kMore
  std::size_t used = 0;        // for kComplete: where the next request starts; else the whole input
  std::size_t maxBody = kMaxBodyBytes;
};

const std::string kHello = "5\r\nhello\r\n0\r\n\r\n";

const SCase kCases[] = {
    {"one chunk", kHello, R::kComplete, "hello", 15},
    {"several chunks, hex in either case", "a\r\n0123456789\r\nB\r\nabcdefghijk\r\n1\r\n!\r\n0\r\n\r\n",
     R::kComplete, "0123456789abcdefghijk!", 42},
    {"leading zeros", "0005\r\nhello\r\n000\r\n\r\n", R::kComplete, "hello", 20},
    {"extensions ignored", "5;name=value;q=\"a b\"\r\nhello\r\n0;last\r\n\r\n", R::kComplete, "hello", 39},
    {"blanks before an extension", "5 ;a\r\nhello\r\n0\t;b\r\n\r\n", R::kComplete, "hello", 21},
    {"trailers discarded", "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY:\t2\r\n\r\n", R::kComplete, "hello", 31},
    {"empty body", "0\r\n\r\n", R::kComplete, "", 5},
    {"bytes after the body are the next request's", kHello + "GET / HTTP/1.1\r\n", R::kComplete, "hello", 15},
    {"zero bytes and CR LF inside data", "6\r\na\0\r\nb\r\r\n0\r\n\r\n"s, R::kComplete, "a\0\r\nb\r"s, 16},
    {"body at the cap", kHello, R::kComplete, "hello", 15, 5},
    {"empty body at a cap of 0", "0\r\n\r\n", R::kComplete, "", 5, 0},
    {"size line at its limit", "5;" + std::string(4092, 'a') + "\r\nhello\r\n0\r\n\r\n", R::kComplete, "hello", 4108},
    {"data still coming", "5\r\nhel", R::kMore, "hel", 6},
    {"last line still coming", "5\r\nhello\r\n0\r\n", R::kMore, "hello", 13},
    {"trailer still coming", "0\r\nA: b\r\n", R::kMore, "", 9},
    {"nothing yet", "", R::kMore, "", 0},

    {"one chunk over the cap", kHello, R::kTooLarge, "", 0, 4},
    {"chunks that add up over the cap", "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", R::kTooLarge, "", 0, 5},
    {"a byte over a cap of 0", "1\r\nx\r\n0\r\n\r\n", R::kTooLarge, "", 0, 0},
    {"a size of 1 GiB, refused before its bytes", "40000000\r\n", R::kTooLarge},
    {"the largest size is too large, not an overflow", "FFFFFFFFFFFFFFFF\r\n", R::kTooLarge},
    {"leading zeros do not overflow", "0000ffffffffffffffff\r\n", R::kTooLarge},
    {"a 17th significant digit overflows", "10000000000000000\r\n", R::kMalformed},
    {"not hex", "g\r\n", R::kMalformed},
    {"hex prefix", "0x5\r\nhello\r\n", R::kMalformed},
    {"sign", "-1\r\n", R::kMalformed},
    {"empty size line", "\r\n", R::kMalformed},
    {"blank before the size", " 5\r\nhello\r\n", R::kMalformed},
    {"two numbers", "5 5\r\nhello\r\n", R::kMalformed},
    {"bare CR after the size", "5\rhello", R::kMalformed},
    {"data longer than its size", "5\r\nhello!\r\n", R::kMalformed},
    {"CR without LF after data", "5\r\nhello\r0\r\n", R::kMalformed},
    {"control byte in an extension", "5;\x01\r\nhello\r\n", R::kMalformed},
    {"NUL in a trailer", "0\r\nA: \0\r\n\r\n"s, R::kMalformed},
    {"bare CR in a trailer", "0\r\nA: b\rc\r\n\r\n", R::kMalformed},
    {"CR not followed by LF at the end", "0\r\n\rx", R::kMalformed},
    // Chunked framing ends its lines in CR LF; an LF alone anywhere is refused.
    {"LF alone after a size", "5\nhello\r\n0\r\n\r\n", R::kMalformed},
    {"LF alone after an extension", "5;a\nhello\r\n0\r\n\r\n", R::kMalformed},
    {"LF alone after data", "5\r\nhello\n0\r\n\r\n", R::kMalformed},
    {"LF alone after the last size", "5\r\nhello\r\n0\n\r\n", R::kMalformed},
    {"LF alone after a trailer", "0\r\nA: b\n\r\n", R::kMalformed},
    {"LF alone as the last line", "0\r\n\n", R::kMalformed},
    {"LF alone throughout", "5\nhello\n0\n\n", R::kMalformed},
    {"size line over its limit", "5;" + std::string(4093, 'a') + "\r\nhello\r\n0\r\n\r\n", R::kMalformed},
    {"trailers over their limit", "0\r\nA: " + std::string(16400, 'a') + "\r\n\r\n", R::kTrailersTooLarge},
};

bool Ends(R r) { return r != R::kMore; }

void ExpectOutcome(const SCase& c, R got, std::size_t used, const std::string& body) {
  ASSERT_EQ(got, c.result);
  if (Ends(got) && got != R::kComplete) return;
  EXPECT_EQ(used, c.result == R::kComplete ? c.used : c.input.size());
  EXPECT_EQ(body, c.body);
}

// As the engine keeps it: one input buffer that grows, an offset to the
// first byte not yet taken, and the body decoded in place at its front.
struct SInPlace {
  std::string in;
  std::size_t taken = 0;
  std::size_t bodyEnd = 0;
  SChunkedBody state;
  R result = R::kMore;

  void Feed(const SCase& c, std::string_view more) {
    in.append(more);
    CGuardedBuffer buf(in);  // moved, as a growing buffer may be
    const SChunkedStep step = DecodeChunkedBody(&state, buf.data() + taken, in.size() - taken, buf.data() + bodyEnd,
                                                c.maxBody);
    ASSERT_LE(step.produced, step.used);
    ASSERT_LE(step.used, in.size() - taken);
    in.assign(buf.data(), in.size());
    taken += step.used;
    bodyEnd += step.produced;
    result = step.result;
  }
  std::string Body() const { return in.substr(0, bodyEnd); }
};

TEST(ChunkedBody, WholeInputIntoAnotherBuffer) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    CGuardedBuffer buf(c.input);
    std::string out(c.input.size(), '\0');
    SChunkedBody state;
    const SChunkedStep step = DecodeChunkedBody(&state, buf.data(), c.input.size(), out.data(), c.maxBody);
    ExpectOutcome(c, step.result, step.used, out.substr(0, step.produced));
    EXPECT_EQ(state.decoded, step.produced);
  }
}

// Where the size line's and the trailers' limits can be met: from a line start.
std::vector<std::size_t> Cuts(const SCase& c) { return SplitPoints(c.input, {kMaxChunkLineBytes, kMaxTrailerBytes}); }

// Split in two at every byte (of a long case, near its edges and limits),
// decoded in place as the engine would.
TEST(ChunkedBody, SplitAtEveryByte) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    for (std::size_t k : Cuts(c)) {
      SInPlace d;
      d.Feed(c, std::string_view(c.input).substr(0, k));
      if (Ends(d.result)) {
        ASSERT_EQ(d.result, c.result) << k;
        if (d.result == R::kComplete) {
          ASSERT_EQ(d.taken, c.used) << k;
        }
        continue;
      }
      ASSERT_EQ(d.taken, k);  // nothing is held back for later
      d.Feed(c, std::string_view(c.input).substr(k));
      ExpectOutcome(c, d.result, d.taken, d.Body());
    }
  }
}

// One byte more each time (a long case's runs come in larger pieces).
TEST(ChunkedBody, OneByteAtATime) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    SInPlace d;
    std::size_t fed = 0;
    for (std::size_t k : Cuts(c)) {
      if (k == 0) continue;
      if (Ends(d.result)) break;
      d.Feed(c, c.input.substr(fed, k - fed));
      fed = k;
    }
    ExpectOutcome(c, d.result, d.taken, d.Body());
  }
}

// Once the body has ended, the bytes after it are left alone.
TEST(ChunkedBody, AnEndedDecodeTakesNothingMore) {
  for (const std::string& input : {kHello, "g\r\n"s}) {
    SChunkedBody state;
    char out[32];
    const SChunkedStep first = DecodeChunkedBody(&state, input.data(), input.size(), out, kMaxBodyBytes);
    const SChunkedStep again = DecodeChunkedBody(&state, "1\r\nx\r\n", 6, out, kMaxBodyBytes);
    EXPECT_EQ(again.result, first.result);
    EXPECT_EQ(again.used, 0u);
    EXPECT_EQ(again.produced, 0u);
  }
}

TEST(ChunkedBody, RefusalsCarryTheirStatus) {
  EXPECT_EQ(ChunkedRefusalStatus(R::kMalformed), 400);
  EXPECT_EQ(ChunkedRefusalStatus(R::kTooLarge), 413);
  EXPECT_EQ(ChunkedRefusalStatus(R::kTrailersTooLarge), 431);
}

}  // namespace

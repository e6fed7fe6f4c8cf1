// The chunked request body (RFC 9112 section 7.1), decoded as it arrives.
// Its lines end in CR LF only: the LF alone a head's lines may end with is not
// allowed here, and a peer in front that reads a chunk's end differently could
// hide a request in a body.
// The state is a few integers, so that the engine can keep it beside offsets
// into an input buffer that moves as it grows; each call takes the bytes not
// yet taken. Nothing is allocated: a chunk's declared size only counts down
// the bytes that really come.
#pragma once

#include <cstddef>
#include <cstdint>

// A chunk-size line, extensions included, longer than this is malformed.
constexpr std::size_t kMaxChunkLineBytes = 4096;
// Trailer lines together longer than this are refused like a head that is too large.
constexpr std::size_t kMaxTrailerBytes = 16384;

enum class EChunkedResult {
  kMore,              // every byte given was taken; the body goes on
  kComplete,          // the last chunk and the trailers are read
  kMalformed,         // 400: a size that is not hex or overflows, a line end other than CR LF, a control byte
  kTooLarge,          // 413: the decoded body would pass the cap
  kTrailersTooLarge,  // 431: trailers over kMaxTrailerBytes
};

// The status that answers a failed decode.
constexpr int ChunkedRefusalStatus(EChunkedResult r) {
  return r == EChunkedResult::kTooLarge ? 413 : r == EChunkedResult::kTrailersTooLarge ? 431 : 400;
}

struct SChunkedBody {
  std::uint64_t decoded = 0;    // body bytes so far
  std::uint64_t remaining = 0;  // bytes of the current chunk still to come
  std::uint32_t lineBytes = 0;  // of the current size line, or of the trailers
  std::uint8_t phase = 0;       // where in the framing the next byte falls
  EChunkedResult result = EChunkedResult::kMore;
};

struct SChunkedStep {
  EChunkedResult result = EChunkedResult::kMore;
  std::size_t used = 0;      // input bytes taken; on kComplete the bytes after them belong to what follows,
                             // on a failure they end with the byte that showed it
  std::size_t produced = 0;  // body bytes written at out
};

// Takes in[0, len) and writes the body bytes in it at out, which has room for
// len bytes and may be in itself, or anywhere before it in the same buffer:
// out never passes in, so a body can be decoded in place. Call again with the
// bytes after `used` (and out moved on by `produced`) while the result is
// kMore. Once a call has returned anything else, later calls return the same
// and take nothing. maxBody caps body->decoded.
SChunkedStep DecodeChunkedBody(SChunkedBody* body, const char* in, std::size_t len, char* out, std::size_t maxBody);

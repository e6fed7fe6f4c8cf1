#include "http/chunked_body.h"

#include <cstring>

namespace {

enum EPhase : std::uint8_t {
  kSize,          // hex digits of a chunk size
  kSizeEnd,       // blanks after the size, before ';' or the line end
  kExtension,     // a chunk extension: skipped
  kSizeLf,        // the LF after a size line's CR
  kData,          // body bytes
  kDataEnd,       // the CR LF after a chunk's data
  kDataLf,        // the LF after that CR
  kTrailerStart,  // the start of a trailer line, or of the empty line that ends the body
  kTrailer,       // a trailer line: discarded
  kTrailerLf,     // the LF after a trailer line's CR
  kFinalLf,       // the LF after the last line's CR
};

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsFieldByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

// The size line is over: data follows, or for size 0 the trailers.
void EndSizeLine(SChunkedBody* b) {
  b->lineBytes = 0;
  b->phase = b->remaining ? kData : kTrailerStart;
}

// One framing byte; returns kMore to go on.
EChunkedResult Step(SChunkedBody* b, unsigned char c, std::size_t maxBody) {
  const bool inSizeLine = b->phase <= kSizeLf;
  const bool inTrailers = b->phase >= kTrailerStart;
  if (inSizeLine && ++b->lineBytes > kMaxChunkLineBytes) return EChunkedResult::kMalformed;
  if (inTrailers && ++b->lineBytes > kMaxTrailerBytes) return EChunkedResult::kTrailersTooLarge;
  switch (b->phase) {
    case kSize:
      if (const int v = HexValue(c); v >= 0) {
        if (b->remaining >> 60) return EChunkedResult::kMalformed;  // a 17th significant digit
        b->remaining = (b->remaining << 4) | std::uint64_t(v);
        return EChunkedResult::kMore;
      }
      if (b->lineBytes == 1) return EChunkedResult::kMalformed;  // no digit at all
      if (b->decoded > maxBody || b->remaining > maxBody - b->decoded) return EChunkedResult::kTooLarge;
      b->phase = kSizeEnd;
      [[fallthrough]];
    case kSizeEnd:
      if (c == ' ' || c == '\t') return EChunkedResult::kMore;
      if (c == ';') {
        b->phase = kExtension;
        return EChunkedResult::kMore;
      }
      break;
    case kExtension:
      if (IsFieldByte(c)) return EChunkedResult::kMore;
      break;
    case kSizeLf:
      if (c != '\n') return EChunkedResult::kMalformed;
      EndSizeLine(b);
      return EChunkedResult::kMore;
    case kDataEnd:
      if (c != '\r') return EChunkedResult::kMalformed;
      b->phase = kDataLf;
      return EChunkedResult::kMore;
    case kDataLf:
      if (c != '\n') return EChunkedResult::kMalformed;
      b->phase = kSize;
      return EChunkedResult::kMore;
    case kTrailerStart:
      if (c == '\r') {
        b->phase = kFinalLf;
        return EChunkedResult::kMore;
      }
      b->phase = kTrailer;
      [[fallthrough]];
    case kTrailer:
      if (c == '\r') {
        b->phase = kTrailerLf;
        return EChunkedResult::kMore;
      }
      return IsFieldByte(c) ? EChunkedResult::kMore : EChunkedResult::kMalformed;
    case kTrailerLf:
      if (c != '\n') return EChunkedResult::kMalformed;
      b->phase = kTrailerStart;
      return EChunkedResult::kMore;
    case kFinalLf:
      return c == '\n' ? EChunkedResult::kComplete : EChunkedResult::kMalformed;
    default:
      return EChunkedResult::kMalformed;
  }
  // The end of a size line, in kSizeEnd or kExtension.
  if (c != '\r') return EChunkedResult::kMalformed;
  b->phase = kSizeLf;
  return EChunkedResult::kMore;
}

}  // namespace

SChunkedStep DecodeChunkedBody(SChunkedBody* body, const char* in, std::size_t len, char* out, std::size_t maxBody) {
  SChunkedStep step;
  step.result = body->result;
  while (step.result == EChunkedResult::kMore && step.used < len) {
    if (body->phase != kData) {
      step.result = Step(body, static_cast<unsigned char>(in[step.used++]), maxBody);
      continue;
    }
    const std::size_t left = len - step.used;
    const std::size_t n = body->remaining < left ? std::size_t(body->remaining) : left;
    std::memmove(out + step.produced, in + step.used, n);
    step.used += n;
    step.produced += n;
    body->decoded += n;
    body->remaining -= n;
    if (!body->remaining) body->phase = kDataEnd;
  }
  body->result = step.result;
  return step;
}

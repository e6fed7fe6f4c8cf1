#include "http/request_target.h"

#include <bit>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "http/byte_set.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

// The bytes the scan of a path stops at: its end ("?"), and the starts of
// what decoding or tidying would change.
constexpr std::string_view kStopBytes = "?%\\/";

constexpr SByteSet kPathStops = ByteSetOf([](unsigned char c) { return kStopBytes.find(char(c)) != kStopBytes.npos; });

#ifdef __SSE2__
// One bit for each of the bytes that is a stop.
unsigned StopBits(__m128i v) {
  static_assert(kStopBytes.size() == 4);
  const auto is = [v](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const __m128i a = _mm_or_si128(is(kStopBytes[0]), is(kStopBytes[1]));
  const __m128i b = _mm_or_si128(is(kStopBytes[2]), is(kStopBytes[3]));
  return unsigned(_mm_movemask_epi8(_mm_or_si128(a, b)));
}

// Past plain bytes sixteen, then eight at a time (the load's upper half is
// zeros, none of them a stop): a stop, or a place fewer than eight bytes
// before the end.
const char* SkipPlainBlocks(const char* i, const char* end) {
  for (; end - i >= 16; i += 16)
    if (const unsigned m = StopBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(i))))
      return i + std::countr_zero(m);
  if (end - i >= 8) {
    if (const unsigned m = StopBits(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(i))))
      return i + std::countr_zero(m);
    i += 8;
  }
  return i;
}
#endif

// Where the path ends when it is the uri as it stands; null when it holds
// a "%", a "\\", or a "/" followed by "/" or "..", or is empty. Wide, it
// passes over many plain bytes at a time.
template <bool kWide>
const char* PlainPathEnd(const char* const begin, const char* const end) {
  const char* i = begin;
  for (;; ++i) {
#ifdef __SSE2__
    if constexpr (kWide) i = SkipPlainBlocks(i, end);
#endif
    while (i != end && !kPathStops.is[static_cast<unsigned char>(*i)]) ++i;
    if (i == end || *i == '?') return i != begin ? i : nullptr;
    if (*i != '/') return nullptr;
    // A "/" or "." ahead is not the "?", so the look ahead stays in the path.
    if (end - i > 1 && (i[1] == '/' || (i[1] == '.' && end - i > 2 && i[2] == '.'))) return nullptr;
  }
}

// Out of line, so that a short target's scan loads no vector constants.
[[gnu::noinline]] const char* PlainLongPathEnd(const char* begin, const char* end) {
  return PlainPathEnd<true>(begin, end);
}

// A path to decode or tidy; kept out of line so that the usual path has no
// frame to set up.
[[gnu::noinline]] void SplitTargetInFull(std::string_view target, STarget* out) {
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  out->hasQuery = q != std::string_view::npos;
  out->query = out->hasQuery ? target.substr(q + 1) : std::string_view();

  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    int hi, lo;
    if (path[i] == '%' && i + 2 < path.size() && (hi = HexValue(path[i + 1])) >= 0 &&
        (lo = HexValue(path[i + 2])) >= 0) {
      decoded.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }

  // Tidied into the capacity the record kept from its last such request.
  std::string& uri = out->decoded;
  uri.clear();
  // An absolute-form target may have no path ("http://x?q"): it is "/".
  if (decoded.empty()) uri.push_back('/');
  uri.reserve(decoded.size());
  const std::size_t n = decoded.size();
  for (std::size_t i = 0; i < n;) {
    const char c = decoded[i++];
    uri.push_back(c);
    if (!IsSlash(c)) continue;
    while (i < n) {
      if (IsSlash(decoded[i]))
        ++i;
      else if (decoded[i] == '.' && i + 1 < n && decoded[i + 1] == '.')
        i += 2;
      else
        break;
    }
  }
  out->uri = uri;
}

}  // namespace

void SplitTarget(std::string_view target, STarget* out) {
  // The usual path has nothing to decode or tidy: it is the uri as it stands.
  const char* const begin = target.data();
  const char* const end = begin + target.size();
  const char* const pathEnd = target.size() < 8 ? PlainPathEnd<false>(begin, end) : PlainLongPathEnd(begin, end);
  if (!pathEnd) return SplitTargetInFull(target, out);
  out->uri = std::string_view(begin, std::size_t(pathEnd - begin));
  out->hasQuery = pathEnd != end;
  out->query = out->hasQuery ? std::string_view(pathEnd + 1, std::size_t(end - pathEnd - 1)) : std::string_view();
}

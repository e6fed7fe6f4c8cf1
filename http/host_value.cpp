#include "http/host_value.h"

#include <bit>
#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "http/byte_set.h"

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr bool IsUnreservedOrSubDelimChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  for (char t : std::string_view("-._~!$&'()*+,;="))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

// Every request's Host goes through it.
constexpr SByteSet kRegNameBytes = ByteSetOf(IsUnreservedOrSubDelimChar);

bool IsUnreservedOrSubDelim(char c) { return kRegNameBytes.is[static_cast<unsigned char>(c)]; }

// From i, past the bytes a reg-name may hold as they stand: eight a test
// while they last, since a name is mostly such bytes.
std::size_t SkipNameBytes(std::string_view s, std::size_t i) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i + 8 <= n && (kRegNameBytes.is[u[i]] & kRegNameBytes.is[u[i + 1]] & kRegNameBytes.is[u[i + 2]] &
                        kRegNameBytes.is[u[i + 3]] & kRegNameBytes.is[u[i + 4]] & kRegNameBytes.is[u[i + 5]] &
                        kRegNameBytes.is[u[i + 6]] & kRegNameBytes.is[u[i + 7]]))
    i += 8;
  while (i < n && kRegNameBytes.is[u[i]]) ++i;
  return i;
}

// The reg-name at the start of s, up to the first byte that cannot be in
// one; returns its length, or npos for a "%" not followed by two hex digits.
std::size_t RegNameLength(std::string_view s) {
  for (std::size_t i = 0;;) {
    i = SkipNameBytes(s, i);
    if (i == s.size() || s[i] != '%') return i;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::string_view::npos;
    i += 3;
  }
}

// 0 to 255 without leading zeros, four times.
bool IsIPv4(std::string_view s) {
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (s.empty() || s.front() != '.') return false;
      s.remove_prefix(1);
    }
    std::size_t n = 0;
    int v = 0;
    while (n < s.size() && n < 4 && IsDigit(s[n])) v = v * 10 + (s[n++] - '0');
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return false;
    s.remove_prefix(n);
  }
  return s.empty();
}

// Eight groups of one to four hex digits, the last two of which may be an
// IPv4 address, and one "::" standing for one or more groups.
bool IsIPv6(std::string_view s) {
  int groups = 0;
  bool gap = false;
  std::size_t i = 0;
  if (s.substr(0, 2) == "::") {
    gap = true;
    i = 2;
  }
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && j - i < 5 && IsHex(s[j])) ++j;
    if (j < s.size() && s[j] == '.') {
      if (!IsIPv4(s.substr(i))) return false;
      groups += 2;
      i = s.size();
      break;
    }
    if (j == i || j - i > 4) return false;
    ++groups;
    i = j;
    if (i == s.size()) break;
    if (s[i] != ':' || ++i == s.size()) return false;  // a group ends at ':', and one follows it
    if (s[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

// "v" HEXDIG+ "." ( unreserved / sub-delims / ":" )+
bool IsIPvFuture(std::string_view s) {
  if (s.size() < 4 || (s[0] != 'v' && s[0] != 'V')) return false;
  std::size_t i = 1;
  while (i < s.size() && IsHex(s[i])) ++i;
  if (i == 1 || i + 1 >= s.size() || s[i] != '.') return false;
  for (++i; i < s.size(); ++i)
    if (!IsUnreservedOrSubDelim(s[i]) && s[i] != ':') return false;
  return true;
}

// The whole rule, for any value; kept out of line so that the usual value's
// path has no frame to set up.
[[gnu::noinline]] bool IsHostValueInFull(std::string_view value) {
  std::size_t hostEnd;
  if (!value.empty() && value.front() == '[') {
    hostEnd = value.find(']');
    if (hostEnd == std::string_view::npos) return false;
    const std::string_view literal = value.substr(1, hostEnd - 1);
    if (!IsIPv6(literal) && !IsIPvFuture(literal)) return false;
    ++hostEnd;
  } else {
    hostEnd = RegNameLength(value);
    if (hostEnd == std::string_view::npos) return false;
  }
  if (hostEnd == value.size()) return true;
  if (value[hostEnd] != ':') return false;
  for (const char c : value.substr(hostEnd + 1))
    if (unsigned(c - '0') > 9u) return false;
  return true;
}

#ifdef __SSE2__
// One bit for each of up to sixteen bytes, in order: the bytes a name is
// mostly made of (letters, digits, "." and "-"), and of those the digits.
struct SByteBits {
  unsigned name;
  unsigned digit;
};

[[gnu::always_inline]] inline SByteBits Classify(__m128i v) {
  // x is in [lo, lo + span] exactly when x + 0x80 - lo, as a signed byte,
  // is below -0x80 + span + 1.
  const auto in = [](__m128i x, char lo, char span) {
    return _mm_cmpgt_epi8(_mm_set1_epi8(char(-0x80 + span + 1)), _mm_add_epi8(x, _mm_set1_epi8(char(0x80 - lo))));
  };
  const __m128i digit = in(v, '0', 9);
  const __m128i letter = in(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 25);
  const __m128i dotDash = in(v, '-', 1);
  return {unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(letter, dotDash), digit))),
          unsigned(_mm_movemask_epi8(digit))};
}

[[gnu::always_inline]] inline SByteBits Classify(const char* p) {
  return Classify(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Whether bytes, one bit each in order, are name bytes up to a ":" and
// digits after it, or name bytes only.
bool IsNameThenPort(std::string_view s, std::size_t o, unsigned other, unsigned nonDigit) {
  if (!other) return true;
  const unsigned colon = unsigned(std::countr_zero(other));
  return s[o + colon] == ':' && nonDigit >> colon == 1;
}

// A value of sixteen bytes or more, sixteen at a time; the last sixteen
// overlap those before them, whose bits are shifted out.
bool IsUsualLongHostValue(std::string_view s) {
  const std::size_t n = s.size();
  for (std::size_t o = 0;; o += 16) {
    const std::size_t at = o + 16 <= n ? o : n - 16;
    const unsigned drop = unsigned(o - at);
    const SByteBits b = Classify(s.data() + at);
    const unsigned other = (~b.name & 0xffffu) >> drop;
    if (other) {
      // The port may go on into the next sixteen bytes: digits only there.
      if (!IsNameThenPort(s, o, other, (~b.digit & 0xffffu) >> drop)) return false;
      for (o += 16; o < n; o += 16) {
        const std::size_t next = o + 16 <= n ? o : n - 16;
        if ((~Classify(s.data() + next).digit & 0xffffu) >> (o - next)) return false;
      }
      return true;
    }
    if (o + 16 >= n) return true;
  }
}

// The usual Host value, sixteen bytes at a time: letters, digits, "." and
// "-", then maybe ":" and digits. True only for such a value, which the
// whole rule accepts as it stands (those bytes are a reg-name's, and ":"
// ends one); false leaves the value to the whole rule. Loads stay inside
// the value: eight to fifteen bytes are read as two words that overlap.
bool IsUsualHostValue(std::string_view s) {
  const std::size_t n = s.size();
  if (n - 8 > 7) return n >= 16 && IsUsualLongHostValue(s);
  // The lanes past the value's end hold "0", a digit, so that every lane
  // counts: the words go in with each byte's "0" bits flipped, the shift
  // brings in zero bytes, and flipping every lane back makes those "0".
  constexpr std::uint64_t kZeros = 0x3030303030303030;
  std::uint64_t lo, hi;
  std::memcpy(&lo, s.data(), 8);
  std::memcpy(&hi, s.data() + n - 8, 8);
  hi = (hi ^ kZeros) >> (8 * (15 - n)) >> 8;  // bytes 8 to n - 1 at the bottom
  const __m128i v = _mm_xor_si128(_mm_set_epi64x(std::int64_t(hi), std::int64_t(lo ^ kZeros)), _mm_set1_epi8(0x30));
  const SByteBits b = Classify(v);
  return IsNameThenPort(s, 0, b.name ^ 0xffffu, b.digit ^ 0xffffu);
}
#else
bool IsUsualHostValue(std::string_view) { return false; }
#endif

}  // namespace

bool IsHostValue(std::string_view value) { return IsUsualHostValue(value) || IsHostValueInFull(value); }

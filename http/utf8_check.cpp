#include "http/utf8_check.h"

#include <cstring>

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t Load8(const unsigned char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, 8);
  return word;
}

// One branch for 32 bytes: a high bit anywhere in them shows in the OR.
inline bool Ascii32(const unsigned char* p) {
  return ((Load8(p) | Load8(p + 8) | Load8(p + 16) | Load8(p + 24)) & kHighBits) == 0;
}

inline bool Ascii8(const unsigned char* p) { return (Load8(p) & kHighBits) == 0; }

inline bool IsContinuation(unsigned c) { return (c & 0xc0) == 0x80; }

}  // namespace

// The bounds of a lead's first continuation byte rule out overlong forms (E0,
// F0), surrogates (ED) and code points past U+10FFFF (F4); C0, C1, F5..FF and
// continuation bytes never start a character.
bool CUtf8Check::Feed(const unsigned char* p, std::size_t n) {
  if (m_bad) return false;
  std::size_t i = 0;
  // The open character's state lives in locals while this piece is read; the
  // members only carry it from one piece to the next.
  unsigned need = m_need;
  unsigned low = m_low;
  unsigned high = m_high;
  for (;;) {
    // A character left open by the previous piece, or cut short by this one's end.
    while (need != 0) {
      if (i == n) {
        m_need = std::uint8_t(need);
        m_low = std::uint8_t(low);
        m_high = std::uint8_t(high);
        return true;
      }
      const unsigned c = p[i++];
      if (c < low || c > high) {
        m_bad = true;
        return false;
      }
      low = 0x80;
      high = 0xbf;
      --need;
    }
    // Most text is ASCII. The word loops start only from an ASCII byte, so
    // that text of many multi-byte characters does not pay for failed loads.
    if (i < n && p[i] < 0x80) {
      while (n - i >= 32 && Ascii32(p + i)) i += 32;
      while (n - i >= 8 && Ascii8(p + i)) i += 8;
      while (i < n && p[i] < 0x80) ++i;
    }
    // Multi-byte characters while four bytes are left: each is here whole and
    // is checked in place, its length's rules in one branch.
    while (n - i >= 4 && p[i] >= 0x80) {
      const unsigned b = p[i];
      const unsigned c = p[i + 1];
      bool ok;
      if (b >= 0xc2 && b <= 0xdf) {
        ok = IsContinuation(c);
        i += 2;
      } else if (b >= 0xe0 && b <= 0xef) {
        ok = c >= (b == 0xe0 ? 0xa0u : 0x80u) && c <= (b == 0xed ? 0x9fu : 0xbfu) && IsContinuation(p[i + 2]);
        i += 3;
      } else if (b >= 0xf0 && b <= 0xf4) {
        ok = c >= (b == 0xf0 ? 0x90u : 0x80u) && c <= (b == 0xf4 ? 0x8fu : 0xbfu) && IsContinuation(p[i + 2]) &&
             IsContinuation(p[i + 3]);
        i += 4;
      } else {
        ok = false;
      }
      if (!ok) {
        m_bad = true;
        return false;
      }
    }
    if (i == n) {
      m_need = 0;
      return true;
    }
    if (p[i] < 0x80) continue;
    // Near the end: the lead here, its continuation bytes in the loop at the
    // top, where the piece may leave the character open.
    const unsigned b = p[i++];
    low = 0x80;
    high = 0xbf;
    if (b >= 0xc2 && b <= 0xdf) {
      need = 1;
    } else if (b >= 0xe0 && b <= 0xef) {
      need = 2;
      if (b == 0xe0) low = 0xa0;
      if (b == 0xed) high = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
      need = 3;
      if (b == 0xf0) low = 0x90;
      if (b == 0xf4) high = 0x8f;
    } else {
      m_bad = true;
      return false;
    }
  }
}

bool IsValidUtf8(const char* p, std::size_t n) {
  CUtf8Check check;
  return check.Feed(reinterpret_cast<const unsigned char*>(p), n) && check.Complete();
}

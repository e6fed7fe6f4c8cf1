#include "http/utf8_check.h"

#include <cstring>

bool CUtf8Check::Feed(const unsigned char* p, std::size_t n) {
  if (m_bad) return false;
  std::size_t i = 0;
  while (i < n) {
    if (m_need == 0) {
      // Most text is ASCII: skip it eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        if (word & 0x8080808080808080ull) break;
        i += 8;
      }
      if (i == n) break;
      const unsigned char b = p[i++];
      if (b < 0x80) continue;
      m_low = 0x80;
      m_high = 0xbf;
      if (b >= 0xc2 && b <= 0xdf) {
        m_need = 1;
      } else if (b >= 0xe0 && b <= 0xef) {
        m_need = 2;
        if (b == 0xe0) m_low = 0xa0;   // overlong
        if (b == 0xed) m_high = 0x9f;  // surrogates
      } else if (b >= 0xf0 && b <= 0xf4) {
        m_need = 3;
        if (b == 0xf0) m_low = 0x90;   // overlong
        if (b == 0xf4) m_high = 0x8f;  // past U+10FFFF
      } else {
        m_bad = true;
        return false;
      }
      continue;
    }
    const unsigned char b = p[i++];
    if (b < m_low || b > m_high) {
      m_bad = true;
      return false;
    }
    m_low = 0x80;
    m_high = 0xbf;
    --m_need;
  }
  return true;
}

bool IsValidUtf8(const char* p, std::size_t n) {
  CUtf8Check check;
  return check.Feed(reinterpret_cast<const unsigned char*>(p), n) && check.Complete();
}

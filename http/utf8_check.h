// UTF-8 validation that can be fed a text in pieces, as WebSocket fragments
// arrive: overlong forms, surrogates and code points past U+10FFFF are invalid.
#pragma once

#include <cstddef>
#include <cstdint>

class CUtf8Check {
 public:
  // False from the first invalid byte on; a sequence may stay open at the end.
  // Runs of ASCII are checked 32 bytes per branch.
  bool Feed(const unsigned char* p, std::size_t n);
  // True when no sequence is left open: the text so far is complete.
  bool Complete() const { return m_need == 0 && !m_bad; }
  void Reset() { *this = CUtf8Check(); }

 private:
  std::uint8_t m_need = 0;  // continuation bytes still expected
  std::uint8_t m_low = 0x80;  // bounds of the next continuation byte
  std::uint8_t m_high = 0xbf;
  bool m_bad = false;
};

bool IsValidUtf8(const char* p, std::size_t n);

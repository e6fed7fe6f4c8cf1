// Checks the UTF-8 check against a plain decoder that takes one code point at
// a time, and against itself fed the same bytes in two pieces cut where the
// first two input bytes say. The reference also knows the first byte after
// which no continuation could make the text valid: that is where Feed must
// turn false, on either side of the cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "http/utf8_check.h"

namespace {

std::string Encode(std::uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xc0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    s += char(0xe0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3f));
    s += char(0x80 | (cp & 0x3f));
  } else {
    s += char(0xf0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3f));
    s += char(0x80 | ((cp >> 6) & 0x3f));
    s += char(0x80 | (cp & 0x3f));
  }
  return s;
}

bool IsScalar(std::uint32_t cp) { return cp <= 0x10ffff && (cp < 0xd800 || cp > 0xdfff); }

// A string of one to three bytes as an index: its length, then its bytes.
std::size_t Key(const std::uint8_t* s, std::size_t len) {
  std::size_t k = len;
  for (std::size_t i = 0; i < len; ++i) k = k << 8 | s[i];
  return k;
}

// Every proper prefix of the encoding of every scalar value: the byte strings
// that some continuation turns into one valid character.
const std::vector<bool>& OpenPrefixes() {
  static const std::vector<bool> prefixes = [] {
    std::vector<bool> open(std::size_t(4) << 24);
    for (std::uint32_t cp = 0; cp <= 0x10ffff; ++cp) {
      if (!IsScalar(cp)) continue;
      const std::string e = Encode(cp);
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(e.data());
      for (std::size_t len = 1; len < e.size(); ++len) open[Key(bytes, len)] = true;
    }
    return open;
  }();
  return prefixes;
}

bool IsOpenPrefix(const std::uint8_t* s, std::size_t len) { return len < 4 && OpenPrefixes()[Key(s, len)]; }

// The length a lead byte announces; 0 for a continuation byte or F8..FF.
std::size_t Announced(std::uint8_t b) {
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  if ((b & 0xf8) == 0xf0) return 4;
  return 0;
}

bool DecodesToScalar(const std::uint8_t* s, std::size_t len) {
  static const std::uint32_t kLeadBits[] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  static const std::uint32_t kShortest[] = {0, 0, 0x80, 0x800, 0x10000};
  std::uint32_t cp = s[0] & kLeadBits[len];
  for (std::size_t k = 1; k < len; ++k) {
    if ((s[k] & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (s[k] & 0x3f);
  }
  return cp >= kShortest[len] && IsScalar(cp);
}

struct SVerdict {
  std::size_t firstBad;  // index of the byte that makes the text invalid; n if none
  bool complete;         // valid, with no character left open
};

SVerdict Reference(const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const std::size_t len = Announced(s[i]);
    if (len != 0 && i + len <= n && DecodesToScalar(s + i, len)) {
      i += len;
      continue;
    }
    // Invalid or cut short: the bad byte is the first one that no longer
    // leaves an open prefix of some character.
    const std::size_t have = n - i < 4 ? n - i : 4;
    for (std::size_t k = 1; k <= have; ++k) {
      if (!IsOpenPrefix(s + i, k)) return {i + k - 1, false};
    }
    return {n, false};  // an open prefix runs to the end
  }
  return {n, true};
}

}  // namespace

// The table of prefixes takes a moment to build: not within the first input's time.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  OpenPrefixes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t choice = std::size_t(data[0]) << 8 | data[1];
  data += 2;
  size -= 2;
  const SVerdict ref = Reference(data, size);
  const bool accepted = ref.firstBad == size;

  CUtf8Check whole;
  if (whole.Feed(data, size) != accepted) std::abort();
  if (whole.Complete() != ref.complete) std::abort();
  if (IsValidUtf8(reinterpret_cast<const char*>(data), size) != ref.complete) std::abort();

  const std::size_t cut = choice % (size + 1);
  CUtf8Check split;
  if (split.Feed(data, cut) != (cut <= ref.firstBad)) std::abort();
  if (split.Feed(data + cut, size - cut) != accepted) std::abort();
  if (split.Complete() != ref.complete) std::abort();
  return 0;
}

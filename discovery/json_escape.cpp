#include "discovery/json_escape.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace {

// The escaped size of each byte: 1 kept, 2 for a short escape, 6 for \u00XX.
constexpr std::array<std::uint8_t, 256> MakeSizes() {
  std::array<std::uint8_t, 256> sizes{};
  for (int c = 0; c < 256; ++c) sizes[c] = c < 0x20 ? 6 : 1;
  for (int c : {'"', '/', '\\'}) sizes[c] = 2;
  for (int c : {0x08, 0x09, 0x0A, 0x0C, 0x0D}) sizes[c] = 2;
  return sizes;
}

constexpr std::array<std::uint8_t, 256> kSizes = MakeSizes();
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Eight bytes at a time: whether any of them needs an escape. Lists are mostly
// plain text, and this lets it through several times faster than a byte loop.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

bool HasZeroByte(std::uint64_t x) { return ((x - kOnes) & ~x & kHighs) != 0; }

bool NeedsEscape(const char* at) {
  std::uint64_t x;
  std::memcpy(&x, at, sizeof x);
  const bool control = ((x - kOnes * 0x20) & ~x & kHighs) != 0;  // a byte below 0x20
  return control || HasZeroByte(x ^ (kOnes * '"')) || HasZeroByte(x ^ (kOnes * '\\')) ||
         HasZeroByte(x ^ (kOnes * '/'));
}

// The letter after the backslash of a short escape.
constexpr std::array<char, 256> MakeShortEscapes() {
  std::array<char, 256> letters{};
  for (int c : {'"', '/', '\\'}) letters[c] = static_cast<char>(c);
  letters[0x08] = 'b';
  letters[0x09] = 't';
  letters[0x0A] = 'n';
  letters[0x0C] = 'f';
  letters[0x0D] = 'r';
  return letters;
}

constexpr std::array<char, 256> kShortEscapes = MakeShortEscapes();

char* WriteEscapedByte(char* to, unsigned char c) {
  switch (kSizes[c]) {
    case 1:
      *to = static_cast<char>(c);
      return to + 1;
    case 2:
      to[0] = '\\';
      to[1] = kShortEscapes[c];
      return to + 2;
    default:
      std::memcpy(to, "\\u00", 4);
      to[4] = kHexDigits[c >> 4];
      to[5] = kHexDigits[c & 0x0F];
      return to + 6;
  }
}

}  // namespace

std::size_t JsonEscapedSize(std::string_view value) {
  const char* at = value.data();
  const char* const end = at + value.size();
  std::size_t size = 0;
  for (; end - at >= 8; at += 8) {
    if (!NeedsEscape(at)) {
      size += 8;
      continue;
    }
    for (int i = 0; i < 8; ++i) size += kSizes[static_cast<unsigned char>(at[i])];
  }
  for (; at != end; ++at) size += kSizes[static_cast<unsigned char>(*at)];
  return size;
}

char* WriteJsonEscaped(char* to, std::string_view value) {
  const char* at = value.data();
  const char* const end = at + value.size();
  for (; end - at >= 8; at += 8) {
    if (!NeedsEscape(at)) {
      std::memcpy(to, at, 8);
      to += 8;
      continue;
    }
    for (int i = 0; i < 8; ++i) to = WriteEscapedByte(to, static_cast<unsigned char>(at[i]));
  }
  for (; at != end; ++at) to = WriteEscapedByte(to, static_cast<unsigned char>(*at));
  return to;
}

void AppendJsonEscaped(std::string& out, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + JsonEscapedSize(value));
  WriteJsonEscaped(out.data() + at, value);
}

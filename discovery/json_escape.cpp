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

}  // namespace

std::size_t JsonEscapedSize(std::string_view value) {
  std::size_t size = 0;
  for (unsigned char c : value) size += kSizes[c];
  return size;
}

char* WriteJsonEscaped(char* to, std::string_view value) {
  // A byte at a time: values are short, and a text of nothing but escapes
  // (what a flood may send) costs no more per byte than plain text.
  for (const char byte : value) {
    const unsigned char c = static_cast<unsigned char>(byte);
    switch (kSizes[c]) {
      case 1:
        *to++ = byte;
        break;
      case 2:
        to[0] = '\\';
        to[1] = kShortEscapes[c];
        to += 2;
        break;
      default:
        std::memcpy(to, "\\u00", 4);
        to[4] = kHexDigits[c >> 4];
        to[5] = kHexDigits[c & 0x0F];
        to += 6;
    }
  }
  return to;
}

void AppendJsonEscaped(std::string& out, std::string_view value) {
  const std::size_t at = out.size();
  out.resize(at + JsonEscapedSize(value));
  WriteJsonEscaped(out.data() + at, value);
}

// RFC 9110 tokens: method names, header names, transfer codings.
#pragma once

#include <string_view>

constexpr bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

// IsTokenChar as one load per byte, for the loops that run over every header name.
struct STokenBytes {
  bool is[256];
};
inline constexpr STokenBytes kTokenBytes = [] {
  STokenBytes t{};
  for (int c = 0; c < 256; ++c) t.is[c] = IsTokenChar(static_cast<unsigned char>(c));
  return t;
}();

// At least one byte, all of them token characters.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!kTokenBytes.is[static_cast<unsigned char>(c)]) return false;
  return true;
}

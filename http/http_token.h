// RFC 9110 tokens (method names, header names, transfer codings) and the
// case-insensitive comparison that header names and tokens are read with.
// The one home of the token characters: the parser, the response's header
// names and the script's checks all ask here.
#pragma once

#include <cstddef>
#include <string_view>

#include "http/byte_set.h"

constexpr bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`|~"))
    if (c == static_cast<unsigned char>(t)) return true;
  return false;
}

// IsTokenChar as a table, for the loops that run over every header name.
inline constexpr SByteSet kTokenBytes = ByteSetOf(IsTokenChar);

// At least one byte, all of them token characters.
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!kTokenBytes.is[static_cast<unsigned char>(c)]) return false;
  return true;
}

// ASCII upper case to lower case; every other byte, UTF-8 included, as it is.
constexpr char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

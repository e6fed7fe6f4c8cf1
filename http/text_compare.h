// Header names and tokens are ASCII and case-insensitive.
#pragma once

#include <cstddef>
#include <string_view>

// ASCII upper case to lower case; every other byte, UTF-8 included, as it is.
constexpr char FoldCase(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

constexpr bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// Writes s folded to out, which has room for s.size() bytes; out may be s itself.
inline void FoldCaseInto(std::string_view s, char* out) {
  for (std::size_t i = 0; i < s.size(); ++i) out[i] = FoldCase(s[i]);
}

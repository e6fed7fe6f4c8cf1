// Reason phrases and whole status lines, made at compile time.
#pragma once

#include <string_view>

// The codes a status line is made for.
constexpr int kFirstStatusCode = 100;
constexpr int kLastStatusCode = 999;

// The registered phrase for code (IANA's HTTP status code registry), except
// that 413 keeps "Request Entity Too Large" and 500 "Server Error", which
// scripts have seen from the start; "Server Error" for a code outside the
// registry. A static, NUL-terminated text.
const char* ReasonPhrase(int code);

// "HTTP/1.1 <code> <phrase>\r\n" for a code from kFirstStatusCode to
// kLastStatusCode, static; empty for any other code.
std::string_view StatusLine(int code);

// The code of a whole answer that starts with such a status line (a NUL-
// terminated text); 0 when it does not.
inline int AnswerStatus(const char* answer) {
  constexpr std::string_view kVersion = "HTTP/1.1 ";
  if (std::string_view(answer).substr(0, kVersion.size()) != kVersion) return 0;
  int status = 0;
  for (const char* p = answer + kVersion.size(); p < answer + kVersion.size() + 3; ++p) {
    if (*p < '0' || *p > '9') return 0;
    status = status * 10 + (*p - '0');
  }
  return status;
}

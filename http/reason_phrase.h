// Reason phrases and whole status lines, made at compile time.
#pragma once

#include <string_view>

// The codes a status line is made for, and the statuses a script may set.
constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 999;

// The registered phrase for code (IANA's HTTP status code registry), except
// that 413 keeps "Request Entity Too Large" and 500 "Server Error", which
// scripts have seen from the start; "Server Error" for a code outside the
// registry. A static, NUL-terminated text.
const char* ReasonPhrase(int code);

// "HTTP/1.1 <code> <phrase>\r\n" for a code from kMinStatus to kMaxStatus,
// static; empty for any other code.
std::string_view StatusLine(int code);

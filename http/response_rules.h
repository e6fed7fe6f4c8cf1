// What a script may put in a response: statuses, header names and values.
#pragma once

#include <string_view>

constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 999;

const char* ReasonText(int code);

// RFC 9110 token characters only, at least one.
bool IsHeaderName(std::string_view name);
// No CR, LF or NUL: nothing that could end the line early.
bool IsHeaderValue(std::string_view value);

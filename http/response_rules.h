// What a script may put in a response: statuses, header names and values.
#pragma once

#include <string_view>

constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 999;

// What a handler's response may go out with. A 1xx is interim (its head has
// no framing and a final response must follow, which never would), and 600
// and up are no HTTP status at all: such a response is sent as 500.
constexpr bool IsFinalStatus(int code) { return code >= 200 && code <= 599; }

const char* ReasonText(int code);

// RFC 9110 token characters only, at least one.
bool IsHeaderName(std::string_view name);
// No CR, LF or NUL: nothing that could end the line early.
bool IsHeaderValue(std::string_view value);

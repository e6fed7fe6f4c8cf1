// What may name the server a request is for: a Host header's value, or the
// authority of an absolute-form target (RFC 9110 section 7.2, RFC 3986 3.2.2).
#pragma once

#include <string_view>

// host [":" port]: a reg-name (unreserved, sub-delims, %XX; an IPv4 address
// is one too), or an IPv6 address or IPvFuture in brackets; the port digits
// only. No userinfo: an "@" is refused, so "u@x" cannot name another host to
// a peer that reads it differently. The reg-name and the port may be empty,
// as the grammar allows ("Host:" is what a client sends when the target has
// no authority).
bool IsHostValue(std::string_view value);

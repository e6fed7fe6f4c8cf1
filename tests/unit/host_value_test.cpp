#include "http/host_value.h"

#include <gtest/gtest.h>

#include <string>

#include "guarded_buffer.h"

namespace {

struct SCase {
  const char* value;
  bool valid;
};

const SCase kCases[] = {
    {"example.com", true},
    {"EXAMPLE.com:8080", true},
    {"127.0.0.1", true},
    {"999.1.1.1", true},  // not an IPv4 address, but a reg-name may hold it
    {"a-b_c~d!$&'()*+,;=", true},
    {"%41b", true},
    {"", true},  // no authority: an empty Host
    {":80", true},
    {"x:", true},  // the port may be empty
    {"[::1]", true},
    {"[::]:80", true},
    {"[2001:db8::8:800:200c:417a]", true},
    {"[1:2:3:4:5:6:7:8]", true},
    {"[::ffff:192.0.2.1]", true},
    {"[1::]", true},
    {"[v1.a:b]", true},
    {"127.0.0.1:18091", true},
    {"localhost:8080", true},
    {"a.b-c.d:", true},
    {"www.example-domain.com:65535", true},
    {"www.example-domain.com:655x5", false},
    {"xn--bcher-kva.example.org.", true},

    {"u@x", false},
    {"u:p@x:80", false},
    {"x y", false},
    {"x\ty", false},
    {"x/y", false},
    {"x?y", false},
    {"x#y", false},
    {"x:8o", false},
    {"x:1:2", false},
    {"%4", false},
    {"%zz", false},
    {"\xc3\xa9", false},
    {"x[", false},
    {"[::1", false},
    {"[::1]x", false},
    {"[]", false},
    {"[x]", false},
    {"[1:2:3:4:5:6:7:8:9]", false},
    {"[1:2:3:4:5:6:7]", false},
    {"[1::2::3]", false},
    {"[1:::2]", false},
    {"[:1]", false},
    {"[1:]", false},
    {"[12345::]", false},
    {"[1:2:3:4:5:6:7::8]", false},  // "::" stands for at least one group
    {"[::1.2.3]", false},
    {"[::1.2.3.256]", false},
    {"[::01.2.3.4]", false},
    {"[1.2.3.4]", false},
    {"[::1%25eth0]", false},  // zone identifiers are not for a Host
    {"[v.a]", false},
    {"[v1.]", false},
};

TEST(HostValue, Table) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(IsHostValue(c.value), c.valid);
  }
}

// A value without brackets as the grammar reads it, a byte at a time.
bool IsUnbracketedHostValue(std::string_view s) {
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  const auto isHex = [&](char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  const auto isKept = [&](char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != '\0' && std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos);
  };
  std::size_t i = 0;
  while (i < s.size()) {
    if (isKept(s[i])) ++i;
    else if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) i += 3;
    else break;
  }
  if (i < s.size() && s[i] != ':') return false;
  for (++i; i < s.size(); ++i)
    if (!isDigit(s[i])) return false;
  return true;
}

// The usual values are read many bytes at a time: a byte must be judged
// alike at every offset of a name or a port, for lengths on both sides of
// eight and sixteen, each value flush against a page no load may touch.
TEST(HostValue, EveryByteIsJudgedAtEveryOffset) {
  const std::string name = "a1.-Zz09bQ-7.m3k";  // the usual name bytes, "%" then hex or not
  constexpr std::size_t kLongest = 40;
  CGuardedBuffer buf(std::string(kLongest, 'x'));
  char* const end = buf.data() + kLongest;
  for (std::size_t len = 0; len <= kLongest; ++len) {
    char* const v = end - len;
    const std::size_t colons[] = {len, 0, 1, 7, 8, 9, len / 2, len - 2, len - 1};  // len: no port
    for (const std::size_t colon : colons) {
      if (colon > len) continue;
      for (std::size_t i = 0; i < len; ++i) v[i] = i < colon ? name[i % name.size()] : char('0' + i % 10);
      if (colon < len) v[colon] = ':';
      const std::string base(v, len);
      ASSERT_TRUE(IsHostValue({v, len})) << base;
      for (std::size_t at = 0; at < len; ++at) {
        for (int b = 0; b < 256; ++b) {
          v[at] = char(b);
          const std::string_view value(v, len);
          if (b != '[' || at != 0) {
            ASSERT_EQ(IsHostValue(value), IsUnbracketedHostValue(value)) << base << " byte " << b << " at " << at;
          } else {
            ASSERT_FALSE(IsHostValue(value)) << base;  // a "[" with no "]"
          }
        }
        v[at] = base[at];
      }
    }
  }
}

}  // namespace

#include "http/host_value.h"

#include <gtest/gtest.h>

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

}  // namespace

#include "http/request_target.h"

#include <gtest/gtest.h>

namespace {

struct SCase {
  const char* target;
  const char* uri;
  const char* query;  // nullptr: no query
};

const SCase kCases[] = {
    {"/a%20b//c/../d?x=1+2", "/a b/c/d", "x=1+2"},
    {"/plain", "/plain", nullptr},
    {"/ends?", "/ends", ""},
    {"/q?a=%20?b", "/q", "a=%20?b"},
    {"/plus+stays", "/plus+stays", nullptr},
    {"/%2e%2e/%2E%2e/x", "/x", nullptr},
    {"/a\\\\b/./c", "/a\\b/./c", nullptr},
    {"/bad%zzescape%4", "/bad%zzescape%4", nullptr},
    {"/%00nul", std::string_view("/\0nul", 5).data(), nullptr},
    {"*", "*", nullptr},
    {"/..../x", "/x", nullptr},
    {"", "/", nullptr},  // what an absolute-form target without a path leaves
    {"?q", "/", "q"},
    // Next to what tidying drops, and left as they are.
    {"/a..b/.c/d.", "/a..b/.c/d.", nullptr},
    {"/x/..", "/x/", nullptr},
    {"/x/.", "/x/.", nullptr},
    {"//", "/", nullptr},
    {"/tail\\", "/tail\\", nullptr},
};

// Each case into a fresh STarget, then all of them one after another into
// the same one, as a connection's record does: nothing of the target before
// may show in the next.
TEST(RequestTarget, DecodesPathAndKeepsQuery) {
  STarget reused;
  for (int pass = 0; pass < 2; ++pass) {
    for (const SCase& c : kCases) {
      SCOPED_TRACE(c.target);
      STarget fresh;
      STarget& t = pass == 0 ? fresh : reused;
      SplitTarget(c.target, &t);
      const std::string expected = std::string(c.target) == "/%00nul" ? std::string("/\0nul", 5) : c.uri;
      EXPECT_EQ(t.uri, expected);
      EXPECT_EQ(t.hasQuery, c.query != nullptr);
      if (c.query) {
        EXPECT_EQ(t.query, c.query);
      }
    }
  }
}

}  // namespace

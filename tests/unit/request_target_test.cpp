#include "http/request_target.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "guarded_buffer.h"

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

// The uri as the rule reads it, in its plainest form: decode, then drop the
// runs after each slash.
std::string UriByHand(std::string_view path) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && hex(path[i + 1]) >= 0 && hex(path[i + 2]) >= 0) {
      decoded += char(hex(path[i + 1]) * 16 + hex(path[i + 2]));
      i += 2;
    } else {
      decoded += path[i];
    }
  }
  std::string uri;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    uri += decoded[i];
    if (decoded[i] != '/' && decoded[i] != '\\') continue;
    while (i + 1 < decoded.size()) {
      if (decoded[i + 1] == '/' || decoded[i + 1] == '\\') ++i;
      else if (decoded.compare(i + 1, 2, "..") == 0) i += 2;
      else break;
    }
  }
  return uri.empty() ? "/" : uri;
}

// The target flush against a page no read may touch (the end of buf),
// split into a record used again and again: the same uri and query as the
// plain rule.
void ExpectSplitAsThePlainRule(const std::string& target, const CGuardedBuffer& buf, STarget* t) {
  std::memcpy(buf.data(), target.data(), target.size());
  SplitTarget({buf.data(), target.size()}, t);
  const std::size_t q = target.find('?');
  ASSERT_EQ(t->uri, UriByHand(std::string_view(target).substr(0, q))) << target;
  ASSERT_EQ(t->hasQuery, q != std::string::npos) << target;
  if (t->hasQuery) {
    ASSERT_EQ(t->query, target.substr(q + 1)) << target;
  }
}

// Every target of up to six bytes drawn from those the path's scan stops at
// and their neighbours.
TEST(RequestTarget, EveryShortTargetSplitsAsThePlainRule) {
  const std::string_view bytes = "/.?%\\2ex";
  STarget t;
  for (std::size_t len = 0; len <= 6; ++len) {
    std::string target(len, ' ');
    const CGuardedBuffer buf(target);
    std::size_t combinations = 1;
    for (std::size_t i = 0; i < len; ++i) combinations *= bytes.size();
    for (std::size_t k = 0; k < combinations; ++k) {
      for (std::size_t i = 0, rest = k; i < len; ++i, rest /= bytes.size()) target[i] = bytes[rest % bytes.size()];
      ExpectSplitAsThePlainRule(target, buf, &t);
      if (HasFatalFailure()) return;
    }
  }
}

// Longer targets are scanned many bytes at a time: each thing the scan stops
// at, at every offset of a plain path of every length up to forty.
TEST(RequestTarget, EveryStopIsFoundAtEveryOffset) {
  const std::string plain = "/seg/x.y/abc-def_ghi/";
  const char* const stops[] = {"?", "%", "%2e", "%41", "\\", "//", "/..", "/.", "..", "?/..", "/?", "\xff", "\0"};
  STarget t;
  for (std::size_t len = 1; len <= 40; ++len) {
    std::string base(len, ' ');
    for (std::size_t i = 0; i < len; ++i) base[i] = plain[i % plain.size()];
    const CGuardedBuffer buf(base);
    ExpectSplitAsThePlainRule(base, buf, &t);
    for (const char* stop : stops) {
      const std::string_view snippet = *stop ? std::string_view(stop) : std::string_view("\0", 1);
      for (std::size_t at = 0; at + snippet.size() <= len; ++at) {
        std::string target = base;
        target.replace(at, snippet.size(), snippet);
        ExpectSplitAsThePlainRule(target, buf, &t);
        if (HasFatalFailure()) return;
      }
    }
  }
}

}  // namespace

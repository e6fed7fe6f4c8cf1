#include "http/utf8_check.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// What a text gives: whether Feed accepts it, and whether it is complete
// (valid with no sequence left open) once it has all been fed.
enum EVerdict { kValid, kInvalid, kOpen };

struct SCase {
  std::string text;
  EVerdict verdict;
};

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

std::vector<SCase> Cases() {
  std::vector<SCase> cases = {
      {"", kValid},
      {"plain ASCII, long enough for the word loop", kValid},
      // The boundaries of each length, and around the surrogates.
      {"\x00"s, kValid},              // U+0000
      {"\x7f", kValid},               // U+007F
      {"\xc2\x80", kValid},           // U+0080
      {"\xdf\xbf", kValid},           // U+07FF
      {"\xe0\xa0\x80", kValid},       // U+0800
      {"\xed\x9f\xbf", kValid},       // U+D7FF
      {"\xee\x80\x80", kValid},       // U+E000
      {"\xef\xbf\xbd", kValid},       // U+FFFD
      {"\xef\xbf\xbf", kValid},       // U+FFFF
      {"\xf0\x90\x80\x80", kValid},   // U+10000
      {"\xf4\x8f\xbf\xbf", kValid},   // U+10FFFF
      {"\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", kValid},
      // Overlong forms.
      {"\xc0\x80", kInvalid},
      {"\xc1\xbf", kInvalid},
      {"\xe0\x80\x80", kInvalid},
      {"\xe0\x9f\xbf", kInvalid},
      {"\xf0\x80\x80\x80", kInvalid},
      {"\xf0\x8f\xbf\xbf", kInvalid},
      // Surrogates, and past U+10FFFF.
      {"\xed\xa0\x80", kInvalid},
      {"\xed\xbf\xbf", kInvalid},
      {"\xf4\x90\x80\x80", kInvalid},
      {"\xf5\x80\x80\x80", kInvalid},
      {"\xfe", kInvalid},
      {"\xff", kInvalid},
      // A bad second byte is refused before the sequence would end.
      {"\xe0\x80", kInvalid},
      {"\xed\xa0", kInvalid},
      {"\xf4\x90", kInvalid},
      // Continuation bytes without a lead, and leads without continuations.
      {"\x80", kInvalid},
      {"\xbf", kInvalid},
      {"a\x80z", kInvalid},
      {"\xc3\xa9\xa9", kInvalid},
      {"\xc3\xc3\xa9", kInvalid},
      {"\xe2\x82" "a", kInvalid},
      {"\xf0\x9f" "a" "\x80", kInvalid},
      {"abcdefgh\xff", kInvalid},
      // Truncated at the end: nothing is wrong yet, but the text is not complete.
      {"\xc2", kOpen},
      {"\xe0\xa0", kOpen},
      {"\xe2\x82", kOpen},
      {"\xf0\x90\x80", kOpen},
      {"\xf4\x8f\xbf", kOpen},
  };
  // Each again with ASCII after it, so that its characters are no longer near
  // the end of the piece, where the check takes another path.
  const std::size_t base = cases.size();
  for (std::size_t k = 0; k < base; ++k) {
    cases.push_back({cases[k].text + "tail", cases[k].verdict == kValid ? kValid : kInvalid});
  }
  // Every offset from 0 to 40 in a run of ASCII crosses the 8- and 32-byte
  // steps of the ASCII loops (an invalid byte after 31, 32 or 33 among them),
  // and ASCII follows long enough for a further 32-byte step.
  const SCase inserts[] = {
      {"\xc3\xa9", kValid},         {"\xe2\x82\xac", kValid}, {"\xf0\x9f\x98\x80", kValid},
      {"\xff", kInvalid},           {"\x80", kInvalid},       {"\xed\xa0\x80", kInvalid},
      {"\xc3" "A", kInvalid},
  };
  for (std::size_t k = 0; k <= 40; ++k) {
    const std::string before(k, 'a');
    for (const SCase& x : inserts) cases.push_back({before + x.text + std::string(40, 'z'), x.verdict});
    cases.push_back({before + "\xf0\x9f\x98", kOpen});
  }
  return cases;
}

// Whole, and split at every byte into two Feed calls, a text must give the
// same verdict; once refused, Feed stays false; and ASCII fed after it is
// accepted exactly when the text was complete.
TEST(Utf8Check, WholeAndSplitAtEveryByte) {
  for (const SCase& c : Cases()) {
    SCOPED_TRACE(Hex(c.text));
    const bool complete = c.verdict == kValid;
    EXPECT_EQ(IsValidUtf8(c.text.data(), c.text.size()), complete);
    const auto* p = reinterpret_cast<const unsigned char*>(c.text.data());
    for (std::size_t cut = 0; cut <= c.text.size(); ++cut) {
      SCOPED_TRACE(cut);
      CUtf8Check check;
      const bool first = check.Feed(p, cut);
      const bool second = check.Feed(p + cut, c.text.size() - cut);
      if (!first) {
        EXPECT_FALSE(second);
      }
      EXPECT_EQ(second, c.verdict != kInvalid);
      EXPECT_EQ(check.Complete(), complete);
      const unsigned char more = 'x';
      EXPECT_EQ(check.Feed(&more, 1), complete);
    }
  }
}

TEST(Utf8Check, ResetForgetsAnOpenOrRefusedText) {
  for (const std::string& text : {"\xe2\x82"s, "\xff"s}) {
    CUtf8Check check;
    check.Feed(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_FALSE(check.Complete());
    check.Reset();
    EXPECT_TRUE(check.Complete());
    const std::string euro = "\xe2\x82\xac";
    EXPECT_TRUE(check.Feed(reinterpret_cast<const unsigned char*>(euro.data()), euro.size()));
    EXPECT_TRUE(check.Complete());
  }
}

}  // namespace

/*
 * Checks the text ReasonPhrase gives for a status code, first against a fixed table and then
 * inside the full line StatusLine returns for each code from kMinStatus to kMaxStatus.
 */
#include "http/reason_phrase.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

TEST(ReasonPhrase, RegistryCodesAndTheTextsScriptsHaveSeen) {
  // 500 shares its phrase with the fallback, which also answers numbers outside the range such as
  // -1 and 1000.
  const std::pair<int, const char*> table[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {204, "No Content"}, {304, "Not Modified"},
      {404, "Not Found"}, {405, "Method Not Allowed"}, {103, "Early Hints"}, {202, "Accepted"},
      {203, "Non-Authoritative Information"}, {226, "IM Used"}, {308, "Permanent Redirect"},
      {401, "Unauthorized"}, {413, "Request Entity Too Large"}, {414, "URI Too Long"},
      {416, "Range Not Satisfiable"}, {422, "Unprocessable Content"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"}, {500, "Server Error"},
      {503, "Service Unavailable"}, {505, "HTTP Version Not Supported"}, {510, "Not Extended"},
      {511, "Network Authentication Required"},
      // outside the registry, or marked unused in it
      {306, "Server Error"}, {418, "Server Error"}, {299, "Server Error"}, {999, "Server Error"},
      {99, "Server Error"}, {1000, "Server Error"}, {-1, "Server Error"}};
  // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
  for (const auto& [code, phrase] : table) EXPECT_STREQ(ReasonPhrase(code), phrase) << code;
}

// Every precomputed line is the one a formatter would write for its code.
TEST(ReasonPhrase, StatusLineForEveryCode) {
  for (int code = kMinStatus; code <= kMaxStatus; ++code)
    ASSERT_EQ(StatusLine(code), "HTTP/1.1 " + std::to_string(code) + " " + ReasonPhrase(code) + "\r\n") << code;
  EXPECT_EQ(StatusLine(202), "HTTP/1.1 202 Accepted\r\n");
  // Outside the range the line is empty and does not carry the fallback phrase: 99 has a phrase
  // but no status line.
  for (int code : {-1, 0, 99, 1000}) EXPECT_TRUE(StatusLine(code).empty()) << code;
}

}  // namespace

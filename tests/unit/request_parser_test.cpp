/*
 * Runs ParseRequestHead over a table of requests and checks the head length or refusal it returns
 * and, for heads read whole, the fields of SRequestHead. The same table is then fed as prefixes,
 * split in two, and growing piece by piece; in the last two an SHeadScan carries the state from
 * call to call. ExpectHead judges a row in the whole, split and growing runs. An input buffer must
 * outlive the use of its head, because the parsed strings are views into it. Further tests cover
 * byte values at many offsets, refusal statuses and where the views point.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "tests/unit/guarded_buffer.h"
#include "tests/unit/split_points.h"

namespace {

using namespace std::string_literals;

// One request and what parsing it must give. Most rows fill it by position, so a field moved or
// inserted in the middle would shift the values after it, and some rows could still compile; a new
// field goes last, with a default. Rows that name their fields depend on the declaration order
// too. A refused row can stop after result, except for kHeadBodyTooLarge, where the other fields
// are still checked.
struct SCase {
  // Shown with a failure through SCOPED_TRACE, so it should tell its row from the others.
  const char* label;
  // Carries its own length: the row with a NUL in a header uses the s suffix, since a plain
  // literal would be cut at the NUL.
  std::string input;
  long result;  // head length, kHeadIncomplete or a refusal
  const char* method = "";
  const char* target = "";
  // Headers delivered, not headers sent: a request with 31 of them still expects 30.
  int headers = 0;
  // Stays 0 for a chunked body, and also when the length was refused as too large.
  std::uint32_t contentLength = 0;
  bool expectContinue = false;
  bool websocket = false;
  bool chunked = false;
  // The body cap handed to the parser. Two rows meet the default at its edge, 67108864 accepted
  // and 67108865 refused; a cap of 0 still takes a length of 0.
  std::size_t maxBody = kMaxBodyBytes;
  const char* host = nullptr;  // the delivered Host header's value, when checked
};

// Makes n plain header lines, H1 to Hn, which push a later line past the 30 that are kept. H1 to
// H9 take 7 bytes each and H10 onwards 8, so 30 lines are 63 + 168 = 231 bytes; with a request
// line of 16 and the closing CR LF of 2 that makes the 249 expected in the table.
std::string Headers(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
  return s;
}

// 27 bytes with its closing empty line: 16 + 9 + 2. One row puts 16400 LFs before it and expects
// 16427, so skipped empty lines count in the returned length though not towards the head limit.
const std::string kGet = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
// Lacks the closing empty line: the rows add their headers and, where the head is to be complete,
// a last CR LF. Its 17 bytes go into the expected lengths, as in 17 + 26 + 2 = 45 for the row with
// the largest body.
const std::string kPost = "POST / HTTP/1.0\r\n";  // no Host needed
// The HTTP/1.1 start, 26 bytes, for the rows with Transfer-Encoding: the same chunked header after
// kPost is refused as malformed. It already holds a Host, so a row that adds one header expects
// two.
const std::string kPost11 = "POST / HTTP/1.1\r\nHost: x\r\n";
// The names the parser acts on are matched in any case, and only they.
const std::string kAnyCase = "POST / HTTP/1.1\r\nhOsT: x\r\nTRANSFER-eNCODING: chunked\r\n\r\n";
// With an underscore the name is an ordinary header: its row expects one header, a contentLength
// of 0 and a result of all 38 bytes, 17 + 19 + 2, so the 5 frames no body.
const std::string kUnderscore = kPost + "Content_Length: 5\r\n\r\n";

// A positive result counts bytes up to the end of the head: the row whose body is hello has 52
// bytes and expects 47. The rows around 16384 bytes tell two refusals apart. With 16368 letters
// the request line is 5 + 16368 + 11 = 16384 bytes including its CR LF; it fits, so the headers
// after it give kHeadTooLarge, while one letter more gives kHeadLineTooLong. A head of exactly
// 16384 bytes is accepted and one of 16385 is not.
const SCase kCases[] = {
    {"plain GET", kGet, 27, "GET", "/", 1},
    {"LF only", "GET /x HTTP/1.0\n\n", 17, "GET", "/x"},
    {"LF CR LF ends it", "GET / HTTP/1.1\nHost: x\n\r\n", 25, "GET", "/", 1},
    {"leading empty lines skipped, CR LF or LF", "\r\n\n\r\nPOST /p HTTP/1.1\r\nHost: x\r\n\r\n", 34, "POST", "/p", 1},
    {"runs of blanks between words", "PUT  /a   HTTP/1.1  \r\nHost: x\r\n\r\n", 33, "PUT", "/a", 1},
    {"star target", "OPTIONS * HTTP/1.0\r\n\r\n", 22, "OPTIONS", "*"},
    {"any token is a method", "PATCH / HTTP/1.0\r\n\r\n", 20, "PATCH", "/"},
    {"methods keep their case", "get / HTTP/1.0\r\n\r\n", 18, "get", "/"},
    {"every token character", "!#$%&'*+-.^_`|~09azAZ / HTTP/1.0\r\n\r\n", 36, "!#$%&'*+-.^_`|~09azAZ", "/"},
    {"framing names in any case", kAnyCase, long(kAnyCase.size()), "POST", "/", 2, 0, false, false, true},
    {"an underscore is no dash", kUnderscore, long(kUnderscore.size()), "POST", "/", 1, 0},
    {"a name one byte off is another header", "GET / HTTP/1.1\r\nHosu: x\r\n\r\n", kHeadMalformed},
    {"headers and body length", kPost11 + "content-LENGTH: 5\r\n\r\nhello", 47, "POST", "/", 2, 5},
    {"two equal lengths", kPost + "Content-Length: 5\r\nContent-Length: 005\r\n\r\n", 59, "POST", "/", 2, 5},
    {"largest body", kPost + "Content-Length: 67108864\r\n\r\n", 45, "POST", "/", 1, 67108864},
    {"expect continue", kPost + "Expect: 100-Continue\r\n\r\n", 41, "POST", "/", 1, 0, true},
    {"websocket needs both headers", "GET / HTTP/1.1\r\nHost: x\r\nsec-websocket-key: k\r\nSec-WebSocket-Version: 13\r\n\r\n",
     76, "GET", "/", 3, 0, false, true},
    {"websocket key alone", "GET / HTTP/1.0\r\nSec-WebSocket-Key: k\r\n\r\n", 40, "GET", "/", 1},
    {"bytes from 0x80 pass", "GET /\xc3\xa9 HTTP/1.0\r\nX: \xff\r\n\r\n", 26, "GET", "/\xc3\xa9", 1},
    {"30 headers kept", "GET / HTTP/1.0\r\n" + Headers(30) + "\r\n", 249, "GET", "/", 30},
    {"31st header dropped", "GET / HTTP/1.0\r\n" + Headers(31) + "\r\n", 257, "GET", "/", 30},
    {"length beyond the 30th still frames", kPost + Headers(30) + "Content-Length: 3\r\n\r\n", 269, "POST", "/", 30, 3},
    {"Host beyond the 30th counts", "GET / HTTP/1.1\r\n" + Headers(30) + "Host: x\r\n\r\n", 258, "GET", "/", 30},
    {"an empty Host is a Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 25, "GET", "/", 1},
    {.label = "Host with an address and port", .input = "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", .result = 40,
     .method = "GET", .target = "/", .headers = 1, .host = "127.0.0.1:8080"},
    {.label = "Host with an empty name and a port", .input = "GET / HTTP/1.1\r\nHost: :80\r\n\r\n", .result = 29,
     .method = "GET", .target = "/", .headers = 1, .host = ":80"},
    // Tabs are blanks around a value too, framing headers included.
    {.label = "tabs around Host", .input = "GET / HTTP/1.1\r\nHost:\tx:80\t\r\n\r\n", .result = 31, .method = "GET",
     .target = "/", .headers = 1, .host = "x:80"},
    {"tab before chunked", kPost11 + "Transfer-Encoding:\tchunked\r\n\r\n", 56, "POST", "/", 2, 0, false, false, true},
    {"tabs around a length", kPost + "Content-Length:\t5\t\r\n\r\n", 39, "POST", "/", 1, 5},
    {"tab inside a value", "GET / HTTP/1.0\r\nA: b\tc\r\n\r\n", 26, "GET", "/", 1},
    // Absolute form: the path and query are the target, the authority is the host.
    {.label = "absolute form", .input = "GET http://a/p?q HTTP/1.1\r\nHost: x\r\n\r\n", .result = 38, .method = "GET",
     .target = "/p?q", .headers = 1, .host = "a"},
    {.label = "absolute form, https in any case, a port, no path",
     .input = "GET HTTPS://a.b:8080 HTTP/1.1\r\nHost: x\r\n\r\n", .result = 42, .method = "GET", .target = "",
     .headers = 1, .host = "a.b:8080"},
    {.label = "absolute form, a query and no path", .input = "GET http://a?q HTTP/1.1\r\nHost: a\r\n\r\n", .result = 36,
     .method = "GET", .target = "?q", .headers = 1, .host = "a"},
    {.label = "absolute form, an IPv6 literal",
     .input = "OPTIONS http://[::1]:80/x HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", .result = 54, .method = "OPTIONS",
     .target = "/x", .headers = 1, .host = "[::1]:80"},
    {"absolute form in HTTP/1.0 without Host", "GET http://a/x HTTP/1.0\r\n\r\n", 27, "GET", "/x"},
    {"chunked", kPost11 + "Transfer-Encoding: chunked\r\n\r\n5\r\n", 56, "POST", "/", 2, 0, false, false, true},
    {"chunked in any case, blanks around it", kPost11 + "transfer-encoding:  CHUNKED \r\n\r\n", 58, "POST", "/", 2,
     0, false, false, true},
    {"empty list elements", kPost11 + "Transfer-Encoding: , chunked,\r\n\r\n", 59, "POST", "/", 2, 0, false, false, true},
    {"length at a cap of 0", kPost + "Content-Length: 0\r\n\r\n", 38, "POST", "/", 1, 0, false, false, false, 0},
    {"length at the cap", kPost + "Content-Length: 10\r\n\r\n", 39, "POST", "/", 1, 10, false, false, false, 10},
    {"length at the largest cap", kPost + "Content-Length: 1073741824\r\n\r\n", 47, "POST", "/", 1, 1u << 30, false,
     false, false, kMaxBodyCap},
    {"incomplete", "GET / HTTP/1.1\r\nHost: x\r\n", kHeadIncomplete},
    {"only empty lines", "\r\n\n\r\n", kHeadIncomplete},
    {"a CR that may start an empty line", "\r\n\r", kHeadIncomplete},
    {"empty", "", kHeadIncomplete},
    {"request line alone is not a head", "GET / HTTP/1.1\r\n", kHeadIncomplete},

    {"method with a non-token byte", "GE(T / HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"method with a slash", "GET/ / HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"method with a byte from 0x80", "G\xc3\xa9T / HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"version 2.0", "GET / HTTP/2.0\r\n\r\n", kHeadBadVersion},
    {"version 1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", kHeadBadVersion},
    {"version 0.9 without version", "GET /\r\n\r\n", kHeadMalformed},
    {"version without minor", "GET / HTTP/1\r\n\r\n", kHeadMalformed},
    {"version in lower case", "GET / http/1.1\r\n\r\n", kHeadMalformed},
    {"version with two digits", "GET / HTTP/1.10\r\n\r\n", kHeadMalformed},
    {"target without slash", "GET x HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"absolute form of another scheme", "GET ftp://a/ HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"absolute form with one slash", "GET http:/a/ HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"absolute form without a host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"absolute form of the scheme alone", "GET http:// HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"absolute form with a port and no host", "GET http://:80/ HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"absolute form with userinfo", "GET http://u@a/ HTTP/1.1\r\nHost: a\r\n\r\n", kHeadMalformed},
    {"absolute form with a bad port", "GET http://a:8x/ HTTP/1.1\r\nHost: a\r\n\r\n", kHeadMalformed},
    {"absolute form still needs a valid Host", "GET http://a/ HTTP/1.1\r\nHost: u@a\r\n\r\n", kHeadMalformed},
    {"absolute form still needs one Host", "GET http://a/ HTTP/1.1\r\n\r\n", kHeadMalformed},
    {"tab in the target", "GET /a\tb HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"tab after the target", "GET /\t HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"tab between method and target", "GET\t/ HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"tab after the version", "GET / HTTP/1.0\t\r\n\r\n", kHeadMalformed},
    {"a blank before the request line", " GET / HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"a blank after an empty line", "\r\n GET / HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"a tab before the request line", "\tGET / HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"a bare CR before the request line", "\rGET / HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"blanks before the head ends it early", "\r\n\r\n  ", kHeadMalformed},
    {"NUL in a header", "GET / HTTP/1.1\r\nA: \0b\r\n\r\n"s, kHeadMalformed},
    {"DEL", "GET / HTTP/1.1\r\nA: \x7f\r\n\r\n", kHeadMalformed},
    {"control byte before the head is complete", "GET /\x01", kHeadMalformed},
    {"bare CR in a value", "GET / HTTP/1.0\r\nA: b\rc\r\n\r\n", kHeadMalformed},
    {"bare CR in a name", "GET / HTTP/1.0\r\nA\rB: c\r\n\r\n", kHeadMalformed},
    {"CR CR LF", "GET / HTTP/1.0\r\nA: b\r\r\n\r\n", kHeadMalformed},
    {"bare CR in the request line", "GET /\r HTTP/1.0\r\n\r\n", kHeadMalformed},
    {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n", kHeadMalformed},
    {"two Hosts", "GET / HTTP/1.1\r\nHost: a\r\nhost: a\r\n\r\n", kHeadMalformed},
    {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", kHeadMalformed},
    {"Host with userinfo", "GET / HTTP/1.1\r\nHost: u@x\r\n\r\n", kHeadMalformed},
    {"Host with a blank inside", "GET / HTTP/1.1\r\nHost: x y\r\n\r\n", kHeadMalformed},
    {"Host with a path", "GET / HTTP/1.1\r\nHost: x/y\r\n\r\n", kHeadMalformed},
    {"Host with a port that is not digits", "GET / HTTP/1.1\r\nHost: x:8o\r\n\r\n", kHeadMalformed},
    {"Host with two ports", "GET / HTTP/1.1\r\nHost: x:1:2\r\n\r\n", kHeadMalformed},
    {"Host with an unclosed bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", kHeadMalformed},
    {"invalid Host in HTTP/1.0", "GET / HTTP/1.0\r\nHost: u@x\r\n\r\n", kHeadMalformed},
    {"invalid Host beyond the 30th", "GET / HTTP/1.0\r\n" + Headers(30) + "Host: u@x\r\n\r\n", kHeadMalformed},
    {"second Host beyond the 30th", "GET / HTTP/1.1\r\nHost: x\r\n" + Headers(30) + "Host: x\r\n\r\n", kHeadMalformed},
    {"Host name followed by a blank", "GET / HTTP/1.1\r\nHost x\r\n\r\n", kHeadMalformed},
    {"length with sign", kPost + "Content-Length: +5\r\n\r\n", kHeadMalformed},
    {"length negative", kPost + "Content-Length: -1\r\n\r\n", kHeadMalformed},
    {"length empty", kPost + "Content-Length:\r\n\r\n", kHeadMalformed},
    {"length hex", kPost + "Content-Length: 0x10\r\n\r\n", kHeadMalformed},
    {"length with junk", kPost + "Content-Length: 5 5\r\n\r\n", kHeadMalformed},
    {"length as a list", kPost + "Content-Length: 5, 5\r\n\r\n", kHeadMalformed},
    {"length after two colons", kPost + "Content-Length::5\r\n\r\n", kHeadMalformed},
    {"length after a colon, a blank and a colon", kPost + "Content-Length: :5\r\n\r\n", kHeadMalformed},
    {"two lengths disagree", kPost + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", kHeadMalformed},
    {"length over 2^32 is too large, not malformed", kPost + "Content-Length: 4294967296\r\n\r\n", kHeadBodyTooLarge,
     "POST", "/", 1},
    {"length of many digits", kPost + "Content-Length: 99999999999999999999999999\r\n\r\n", kHeadBodyTooLarge, "POST",
     "/", 1},
    {"length over the body cap", kPost + "Content-Length: 67108865\r\n\r\n", kHeadBodyTooLarge, "POST", "/", 1},
    {"length over a cap of 10", kPost + "Content-Length: 11\r\n\r\n", kHeadBodyTooLarge, "POST", "/", 1, 0, false,
     false, false, 10},
    {"length over a cap of 0", kPost + "Content-Length: 1\r\n\r\n", kHeadBodyTooLarge, "POST", "/", 1, 0, false, false,
     false, 0},
    {"a refused length still needs the rest of the head", kPost + "Content-Length: 67108865\r\n", kHeadIncomplete},
    {"length and transfer encoding", kPost11 + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
     kHeadMalformed},
    {"transfer encoding and length", kPost11 + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
     kHeadMalformed},
    {"transfer encoding in HTTP/1.0", kPost + "Transfer-Encoding: chunked\r\n\r\n", kHeadMalformed},
    {"chunked twice in one list", kPost11 + "Transfer-Encoding: chunked, chunked\r\n\r\n", kHeadMalformed},
    {"chunked on two lines", kPost11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     kHeadMalformed},
    {"empty transfer encoding", kPost11 + "Transfer-Encoding: \r\n\r\n", kHeadMalformed},
    {"another coding", kPost11 + "Transfer-Encoding: gzip\r\n\r\n", kHeadUnknownCoding},
    {"another coding before chunked", kPost11 + "Transfer-Encoding: gzip, chunked\r\n\r\n", kHeadUnknownCoding},
    {"another coding on a second line", kPost11 + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
     kHeadUnknownCoding},
    {"chunked with a parameter", kPost11 + "Transfer-Encoding: chunked;q=1\r\n\r\n", kHeadUnknownCoding},
    {"transfer encoding beyond the 30th", kPost11 + Headers(30) + "transfer-encoding: x\r\n\r\n", kHeadUnknownCoding},
    {"head over 16384 bytes", "GET / HTTP/1.1\r\nA: " + std::string(16400, 'a') + "\r\n\r\n", kHeadTooLarge},
    {"incomplete over 16384 bytes", "GET / HTTP/1.1\r\nA: " + std::string(16400, 'a'), kHeadTooLarge},
    {"request line over 16384 bytes", "GET /" + std::string(16400, 'a') + " HTTP/1.1\r\n\r\n", kHeadLineTooLong},
    {"request line still open past 16384 bytes", "GET /" + std::string(16400, 'a'), kHeadLineTooLong},
    {"request line that fills the limit with its LF", "GET /" + std::string(16368, 'a') + " HTTP/1.1\r\nA: b\r\n\r\n",
     kHeadTooLarge},
    {"request line one byte over with its LF", "GET /" + std::string(16369, 'a') + " HTTP/1.1\r\nA: b\r\n\r\n",
     kHeadLineTooLong},
    {"head of exactly 16384 bytes", "GET / HTTP/1.0\r\nA: " + std::string(16361, 'a') + "\r\n\r\n", 16384, "GET", "/", 1},
    {"head of 16385 bytes", "GET / HTTP/1.0\r\nA: " + std::string(16362, 'a') + "\r\n\r\n", kHeadTooLarge},
    {"leading empty lines do not count towards the limit", std::string(16400, '\n') + kGet, 16427, "GET", "/", 1},
    {"blank between length name and colon", kPost + "Content-Length : 3\r\n\r\nabc", kHeadMalformed},
    {"length name followed by a blank", kPost + "Content-Length 5\r\n\r\nhello", kHeadMalformed},
    {"transfer-encoding name followed by a blank", kPost11 + "transfer-encoding chunked\r\n\r\n", kHeadMalformed},
    {"folded line", "GET / HTTP/1.1\r\nHost: x\r\nA: b\r\n c\r\n\r\n", kHeadMalformed},
    {"first header line folded", "GET / HTTP/1.1\r\n A: b\r\n\r\n", kHeadMalformed},
    {"line folded with a tab", "GET / HTTP/1.0\r\nA: b\r\n\tc\r\n\r\n", kHeadMalformed},
    // Every header line is name ":" value; the name a token.
    {"header line without a colon", "GET / HTTP/1.0\r\nNoColon\r\n\r\n", kHeadMalformed},
    {"name and value without a colon", "GET / HTTP/1.0\r\nX-Length 5\r\n\r\n", kHeadMalformed},
    {"colon further on, after a blank", "GET / HTTP/1.0\r\nX y: z\r\n\r\n", kHeadMalformed},
    {"blank before the colon", "GET / HTTP/1.0\r\nX : y\r\n\r\n", kHeadMalformed},
    {"tab before the colon", "GET / HTTP/1.1\r\nHost\t: x\r\n\r\n", kHeadMalformed},
    {"empty name", "GET / HTTP/1.0\r\n: y\r\n\r\n", kHeadMalformed},
    {"name that is not a token", "GET / HTTP/1.0\r\nA(b: y\r\n\r\n", kHeadMalformed},
    {"name with a byte from 0x80", "GET / HTTP/1.0\r\n\xc3\xa9: y\r\n\r\n", kHeadMalformed},
};

// Compares one parse with its row. A failed ASSERT leaves only this function, so the caller's loop
// goes on with the next row or split. The buffer that was parsed must still be alive, because the
// strings in head are views into it.
void ExpectHead(const SCase& c, long got, const SRequestHead& head) {
  // The result comes first and is fatal: with a wrong one, the checks below would judge fields of
  // a head that was not read as the row expects.
  ASSERT_EQ(got, c.result);
  if (got <= 0 && got != kHeadBodyTooLarge) return;  // a body too large still reads the head whole
  EXPECT_EQ(head.method, c.method);
  EXPECT_EQ(head.target, c.target);
  EXPECT_EQ(head.headerCount, c.headers);
  EXPECT_EQ(head.contentLength, c.contentLength);
  EXPECT_EQ(head.expectContinue, c.expectContinue);
  EXPECT_EQ(head.websocketUpgrade, c.websocket);
  EXPECT_EQ(head.chunked, c.chunked);
  if (c.host) {
    int found = 0;
    for (int i = 0; i < head.headerCount; ++i)
      if (head.headers[i].name == "Host") {
        ++found;
        EXPECT_EQ(head.headers[i].value, c.host);
      }
    // Without this count a Host that was not delivered would pass, since the comparison in the
    // loop would not run.
    EXPECT_EQ(found, 1);
  }
}

// Each case parsed whole, in one call.
template <std::size_t N>
void ExpectEachWhole(const SCase (&cases)[N]) {
  for (const SCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The bytes end at the guard, so a read past the given size is caught. The buffer lives to the
    // end of the round, which keeps the views in head valid while ExpectHead reads them.
    CGuardedBuffer buf(c.input);
    SRequestHead head;
    ExpectHead(c, ParseRequestHead(buf.data(), c.input.size(), &head, c.maxBody), head);
  }
}

// The baseline: the split and growing runs further down must come to the same results for these
// rows.
TEST(RequestParser, WholeInput) { ExpectEachWhole(kCases); }

// The scan for line ends and control bytes goes over many bytes at once: a
// byte must be judged alike wherever it falls in a word, in the request line,
// a long name or a long value, whole or at a head's end.
TEST(RequestParser, EveryByteIsJudgedAtEveryOffset) {
  // 70 offsets in a row cover each position within a block of 8, 16, 32 or 64 bytes, wherever in
  // the input the value happens to start.
  const std::string value(70, 'v');
  for (int b = 0; b < 256; ++b) {
    // The counter is an int because a byte-sized one could not reach 256 to end the loop; values
    // from 128 up become the char with the same bits.
    const char byte = char(b);
    // Bytes below 0x20 but HTAB, and DEL, are refused; so is a CR that ends
    // no line. HTAB inside a value is kept.
    const bool refused = (b < 0x20 && b != '\t') || b == 0x7f;
    // A LF ends a line wherever it is (one in a value starts a line of its own).
    for (std::size_t at = 0; b != '\n' && at < value.size(); ++at) {
      // One byte is replaced and none added, so the request has the same length in each round and
      // only the judged byte and its place change.
      std::string v = value;
      v[at] = byte;
      const std::string input = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + v + "\r\n\r\n";
      CGuardedBuffer buf(input);
      SRequestHead head;
      // No body length is sent, so the cap has no part in the result.
      const long end = ParseRequestHead(buf.data(), input.size(), &head, kMaxBodyCap);
      if (refused) {
        ASSERT_EQ(end, kHeadMalformed) << "byte " << b << " at " << at;
      } else {
        // Nothing follows the head, so a head that is accepted ends at the input's size.
        ASSERT_EQ(end, long(input.size())) << "byte " << b << " at " << at;
        // Blanks before the value are not its own; those after it stay.
        ASSERT_EQ(head.headers[1].value, v.substr(v.find_first_not_of(" \t"))) << "byte " << b << " at " << at;
      }
    }
    // Inside a long target the same bytes are refused, and so is a blank.
    for (std::size_t at = 1; at < 39; ++at) {
      // 40 bytes, of which offsets 1 to 38 are replaced. The slash at 0 has to stay, and a space
      // at 39 would merely make two blanks before the version, which is accepted, so the refusal
      // expected below would not come.
      std::string target = "/" + std::string(39, 't');
      target[at] = byte;
      const std::string input = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
      CGuardedBuffer buf(input);
      SRequestHead head;
      const long end = ParseRequestHead(buf.data(), input.size(), &head, kMaxBodyCap);
      // A blank splits the target and leaves one word too many, and a LF ends the line before its
      // version. LF therefore counts as refused here, while the loop over the value skips it. Only
      // a negative result is asked for, not a particular refusal.
      if (refused || b == ' ' || b == '\t') ASSERT_LT(end, 0) << "byte " << b << " at " << at;
      else ASSERT_EQ(end, long(input.size())) << "byte " << b << " at " << at;
    }
  }
}

// Lines one step from the usual "METHOD SP /target SP HTTP/1.x", which has a
// reading of its own: each is read as the general rules read it.
const SCase kNearlyUsualLines[] = {
    {"two blanks after the method", "GET  /a HTTP/1.1\r\nHost: x\r\n\r\n", 29, "GET", "/a", 1},
    {"two blanks before the version", "GET /a  HTTP/1.1\r\nHost: x\r\n\r\n", 29, "GET", "/a", 1},
    {"a blank after the version", "GET /a HTTP/1.1 \r\nHost: x\r\n\r\n", 29, "GET", "/a", 1},
    {"a blank inside the target", "GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"a tab at the target's end", "GET /a\t HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"a version of three digits", "GET /a HTTP/1.11\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"version 1.2", "GET /a HTTP/1.2\r\nHost: x\r\n\r\n", kHeadBadVersion},
    {"no target", "GET HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"a method that is no token", "G(T /a HTTP/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"a lower-case version", "GET /a http/1.1\r\nHost: x\r\n\r\n", kHeadMalformed},
    {"the shortest", "M / HTTP/1.0\r\n\r\n", 16, "M", "/"},
};

// These rows are parsed whole only. The prefix and split tests go over kCases, so a row that
// should be cut up as well belongs in that table.
TEST(RequestParser, RequestLinesNextToTheUsualForm) { ExpectEachWhole(kNearlyUsualLines); }

// Where the head limit can be met: from the request line, and so from any line start.
std::vector<std::size_t> Cuts(const SCase& c) { return SplitPoints(c.input, {kMaxHeadBytes}); }

// Every prefix (of a long case, those near its edges and limits) that stops
// before the end of the head is incomplete, unless what refuses the whole is
// already in it; the head never depends on the bytes after it.
TEST(RequestParser, EveryPrefix) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // An accepted head ends at its result, and a cut there or later, into hello for example, is no
    // longer short of it. A refused or incomplete row has no such end, so its whole input is the
    // bound.
    const std::size_t stop = c.result > 0 ? std::size_t(c.result) : c.input.size();
    for (std::size_t k : Cuts(c)) {
      // Leaving at the first cut past the bound relies on the cuts coming in ascending order.
      if (k >= stop) break;
      // The prefix gets a buffer of its own, so that a read beyond k meets the guard and not the
      // rest of the request.
      CGuardedBuffer buf(c.input.substr(0, k));
      SRequestHead head;
      const long got = ParseRequestHead(buf.data(), k, &head, c.maxBody);
      if (got != kHeadIncomplete) {
        // An early answer is allowed only to a row that is refused, and only with the row's own
        // code; an accepted row that gets one fails here. Where the input is GET / and a control
        // byte, a cut at 5 must still be incomplete, as the byte at index 5 is not in it yet.
        ASSERT_LT(c.result, 0) << k;
        ASSERT_EQ(got, c.result) << k;
      }
    }
  }
}

// Split in two at every byte (of a long case, near its edges and limits): a
// scan of the first part, then one of the whole that resumes where it stopped,
// finds what one scan of the whole finds.
TEST(RequestParser, SplitAtEveryByte) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    CGuardedBuffer all(c.input);
    for (std::size_t k : Cuts(c)) {
      CGuardedBuffer first(c.input.substr(0, k));
      // A new scan for each split: it remembers how far the first call came, and one left from
      // another split would resume in the wrong place.
      SHeadScan scan;
      SRequestHead head;
      const long early = ParseRequestHead(first.data(), k, &scan, &head, c.maxBody);
      // The first part was enough to decide: it held the whole head or whatever refuses it. The
      // answer must be the row's, and there is nothing to resume.
      if (early != kHeadIncomplete) {
        ASSERT_EQ(early, c.result) << k;
        continue;
      }
      // The bytes now lie at another address, so what scan carries over has to hold for either
      // buffer. head is reused too, and nothing the first call left in it may show, or the header
      // count would be off.
      ExpectHead(c, ParseRequestHead(all.data(), c.input.size(), &scan, &head, c.maxBody), head);
    }
  }
}

// As a connection scans: one byte more each time (a long case's runs come in
// larger pieces), each scan resuming where the last one stopped; it must find
// the same head as one scan of everything.
TEST(RequestParser, OneByteAtATime) {
  for (const SCase& c : kCases) {
    SCOPED_TRACE(c.label);
    // Starts as incomplete so that the loop gets going. For the empty input no call is made at
    // all, and this value is what the row is compared with.
    long got = kHeadIncomplete;
    // One scan and one head serve all calls for a row, so a slip in the resumed state can build up
    // over many steps, where the split test resumes just once.
    SHeadScan scan;
    SRequestHead head;
    std::unique_ptr<CGuardedBuffer> buf;  // the views point into the last one
    for (std::size_t k : Cuts(c)) {
      if (k == 0) continue;
      // A head that is complete or refused is not scanned again; the result stands.
      if (got != kHeadIncomplete) break;
      // The new buffer is made before the old one is freed, so each call finds the request at a
      // new address, and the earlier bytes are gone when it runs. An address kept from a previous
      // call would dangle.
      buf = std::make_unique<CGuardedBuffer>(c.input.substr(0, k));
      got = ParseRequestHead(buf->data(), k, &scan, &head, c.maxBody);
    }
    // buf still holds the bytes of the last call, which is why it is declared outside the loop.
    ExpectHead(c, got, head);
  }
}

TEST(RequestParser, RefusalsCarryTheirStatus) {
  // Three limits have a status each: 413 for the announced body, 414 for the request line and 431
  // for the head as a whole. kHeadIncomplete is not in the table, as it asks for more bytes and
  // refuses nothing.
  const std::pair<long, int> table[] = {{kHeadMalformed, 400}, {kHeadBodyTooLarge, 413}, {kHeadLineTooLong, 414},
                                        {kHeadTooLarge, 431},  {kHeadUnknownCoding, 501}, {kHeadBadVersion, 505}};
  for (const auto& [result, status] : table) EXPECT_EQ(HeadRefusalStatus(result), status);
}

// The value starts after the colon and the blanks after it; trailing blanks
// stay but for the framing headers. Colons after the first are the value's
// (they were once skipped too, which turned "X-Forwarded-For: ::1" into "1").
TEST(RequestParser, HeaderNamesAndValues) {
  // HTTP/1.0 needs no Host, so these five lines are all the headers. The second one ends its name
  // at the first colon and keeps the other two in its value. T loses the tab and blank before v
  // and keeps the tab after it.
  const std::string in = "GET / HTTP/1.0\r\nName: value with  blanks \r\nA:: :b\r\nT:\t v\t\r\nE:\r\nIp: ::1\r\n\r\n";
  SRequestHead head;
  ASSERT_GT(ParseRequestHead(in.data(), in.size(), &head), 0);
  const std::pair<const char*, const char*> want[] = {
      {"Name", "value with  blanks "}, {"A", ": :b"}, {"T", "v\t"}, {"E", ""}, {"Ip", "::1"}};
  // Fatal, so that the loop does not go on to entries that were not delivered.
  ASSERT_EQ(head.headerCount, 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(head.headers[i].name, want[i].first);
    EXPECT_EQ(head.headers[i].value, want[i].second);
  }
}

// The authority of an absolute-form target stands in for the Host header's
// value, as a view of the request's own bytes, and the head parsed again from
// the same bytes (as a request record does at dispatch) says the same.
TEST(RequestParser, AbsoluteFormAuthorityIsInTheRequestBytes) {
  // Target and Host header disagree, which shows the one that wins. Host is the second header, so
  // the authority has to replace the value at index 1, leaving the order and the count of 2 as
  // sent.
  const std::string in = "GET http://a.example:81/p HTTP/1.1\r\nX: 1\r\nHost: other\r\n\r\n";
  CGuardedBuffer buf(in);
  SRequestHead first, again;
  ASSERT_EQ(ParseRequestHead(buf.data(), in.size(), &first), long(in.size()));
  ASSERT_EQ(ParseRequestHead(buf.data(), in.size(), &again, kMaxBodyCap), long(in.size()));
  ASSERT_EQ(first.headerCount, 2);
  EXPECT_EQ(first.headers[1].name, "Host");
  EXPECT_EQ(first.headers[1].value, "a.example:81");
  EXPECT_EQ(first.headers[1].value.data(), buf.data() + 11);
  EXPECT_EQ(first.target.data(), buf.data() + 23);
  // The second parse finds the authority at the same address, so the first one left the bytes fit
  // to be read again.
  EXPECT_EQ(again.headers[1].value.data(), first.headers[1].value.data());
  EXPECT_EQ(again.target, first.target);
}

}  // namespace

/*
 * Checks the text that goes into and comes out of discovery datagrams: the hello that names a
 * listener, and the reply that describes a device. Hellos are made, compared byte for byte and
 * read back. Reply texts go through ReadReply, and in several tests also through
 * ReadReplyThroughTree, a second reader that serves as the standard for which texts are valid. The
 * later tests hold the limits on field length, nesting depth and stack use.
 */
#include "discovery/datagrams.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include "discovery/json_members.h"
#include "tests/unit/reply_through_tree.h"

namespace {

// Within the reader's bounds the two readers must agree.
std::optional<SDeviceInfo> ReadReplyThroughTreeWithinCap(const std::string& text) {
  std::optional<SDeviceInfo> reply = ReadReplyThroughTree(text);
  // ReadReply refuses a reply with an overlong field, so the same cap is put on the tree's result
  // here. The comparisons then hold whether or not the tree reader has a cap of its own.
  if (reply && !FieldsWithinCap(*reply)) return std::nullopt;
  return reply;
}

}  // namespace

TEST(HelloText, NamesTheListenerAddressAndPort) {
  EXPECT_EQ(MakeHelloText("10.0.0.7", 50010), "{\"ip\":\"10.0.0.7\",\"port\":50010}");
  // 17 bytes of fixed text, 8 of address and 5 of port make 30; no terminating NUL is counted.
  EXPECT_EQ(MakeHelloText("10.0.0.7", 50010).size(), 30u);
  EXPECT_EQ(MakeHelloText("255.255.255.255", 65009), "{\"ip\":\"255.255.255.255\",\"port\":65009}");
}

TEST(HelloText, ReadAsADeviceReadsIt) {
  const std::optional<SHello> hello = ReadHello(MakeHelloText("10.0.0.7", 50010));
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->ip, "10.0.0.7");
  EXPECT_EQ(hello->port, 50010u);
  // Takes in what a hello may vary: members in any order, an unknown member, and a port given as a
  // string with spaces around it. The ip comes out as the text "1", so it need not be a dotted
  // address.
  EXPECT_TRUE(ReadHello(R"({"port":" 0 ","x":[1],"ip":"\u0031"})"));
  // A hello needs both members in a top-level object and a port that fits 16 bits. 65536 is
  // refused here although ReadPortText and ReadReply accept it, so the hello reader has a tighter
  // limit of its own.
  for (const char* text : {R"({"ip":"a","port":65536})", R"({"ip":"a"})", R"({"port":1})", R"([{"ip":"a","port":1}])",
                           R"({"ip":"a","port":1.5})", "not json"})
    EXPECT_FALSE(ReadHello(text)) << text;
}

TEST(Addresses, DottedQuadWithoutLeadingZeros) {
  EXPECT_EQ(FormatHostOrderIPv4(0), "0.0.0.0");
  EXPECT_EQ(FormatHostOrderIPv4(0x7F000001), "127.0.0.1");
  // The most significant byte is written first: 0x0A, 0x4D, 0x00, 0x03 give 10, 77, 0, 3.
  EXPECT_EQ(FormatHostOrderIPv4(0x0A4D0003), "10.77.0.3");
  EXPECT_EQ(FormatHostOrderIPv4(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(FormatHostOrderIPv4(0xC0A8640A), "192.168.100.10");
  // Four different bytes show the order: reading them the wrong way round would give 4.3.2.1.
  EXPECT_EQ(FormatHostOrderIPv4(0x01020304), "1.2.3.4");
}

TEST(DatagramText, EndsAtTheFirstNul) {
  const char bytes[] = "{\"a\":1}\0junk{";
  // The size passed is 13, the literal less its own terminator, so the NUL inside is within the
  // bytes examined and cuts the text after 7.
  EXPECT_EQ(DatagramText(bytes, sizeof bytes - 1), "{\"a\":1}");
  // With no NUL in the first 3 bytes the size alone ends the text; the bytes beyond it must not
  // show up.
  EXPECT_EQ(DatagramText(bytes, 3), "{\"a");
  EXPECT_EQ(DatagramText("", 0), "");
}

TEST(ReplyPort, DigitsWithWhiteSpaceAroundThem) {
  // The value must fit 32 bits: 4294967295 is the largest accepted and 4294967296 is refused, not
  // wrapped to 0. Leading zeros are decimal, so "007" is 7. Signs, fractions, exponents, hex and
  // space between digits are refused, as is text without a digit.
  struct Case {
    const char* text;
    bool valid;
    std::uint32_t value;
  } cases[] = {
      {"8080", true, 8080},     {"0", true, 0},           {"65536", true, 65536},
      {"4294967295", true, 4294967295u}, {" \t42\n ", true, 42}, {"007", true, 7},
      {"4294967296", false, 0}, {"99999999999999999999", false, 0}, {"", false, 0},
      {"  ", false, 0},         {"8080.5", false, 0},     {"1e3", false, 0},
      {"-1", false, 0},         {"+1", false, 0},         {"true", false, 0},
      {"null", false, 0},       {"12a", false, 0},        {"1 2", false, 0},
      {"0x10", false, 0},
  };
  for (const Case& c : cases) {
    std::optional<std::uint32_t> port = ReadPortText(c.text);
    EXPECT_EQ(port.has_value(), c.valid) << c.text;
    // Reading the value of an empty optional is undefined, and the check above does not stop the
    // test, so port is tested again here.
    if (c.valid && port) {
      EXPECT_EQ(*port, c.value) << c.text;
    }
  }
}

TEST(Reply, ValuesBecomeTextTheReadersWay) {
  // Strings are unescaped, while numbers, true, false and null keep their literal spelling:
  // -1.50e3 stays "-1.50e3". Objects and arrays become empty text, yet the member counts as
  // present. The port is stricter: it must read as a 32-bit whole number, as a number or a string,
  // so 65536 passes and 8080.5 makes the reply invalid.
  struct Case {
    const char* label;
    std::string text;
    // deviceid, ip, devname, qxversion, port; no id means invalid
    const char* id;
    // The order here is that of the comment above, not that of SDeviceInfo, which starts with the
    // three addresses.
    const char* ip;
    const char* devname;
    const char* version;
    std::uint32_t port;
  } cases[] = {
      {"plain strings, port as a number",
       R"({"deviceid":"lamp","ip":"10.0.0.9","devname":"Lamp","qxversion":"2.1","port":8080})",
       "lamp", "10.0.0.9", "Lamp", "2.1", 8080},
      {"number id gives its literal",
       R"({"deviceid":12,"ip":"i","devname":"d","qxversion":"v","port":"8080"})", "12", "i", "d", "v", 8080},
      {"literals as written", R"({"deviceid":-1.50e3,"ip":null,"devname":true,"qxversion":false,"port":0})",
       "-1.50e3", "null", "true", "false", 0},
      {"object and array give empty text",
       R"({"deviceid":"x","ip":[1,2],"devname":{"a":{"b":1}},"qxversion":[],"port":"65536"})", "x", "", "", "",
       65536},
      {"escapes resolved, members in any order, extras ignored",
       R"({"extra":{"deep":[1]},"port":" 7 ","qxversion":"a\"b\\c\/d\u00e9","devname":"tab\there","ip":"","deviceid":"\u0041"})",
       "A", "", "tab\there", "a\"b\\c/d\xC3\xA9", 7},
      {"UTF-8 passes", "{\"deviceid\":\"\xC3\xBC\",\"ip\":\"\",\"devname\":\"\xE2\x82\xAC\",\"qxversion\":\"\",\"port\":1}",
       "\xC3\xBC", "", "\xE2\x82\xAC", "", 1},
      {"white space around the JSON", " \n{\"deviceid\":\"w\",\"ip\":\"\",\"devname\":\"\",\"qxversion\":\"\",\"port\":1}\n ",
       "w", "", "", "", 1},
      {"port with a fraction", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":8080.5})", nullptr, "", "", "", 0},
      {"port with an exponent", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":1e3})", nullptr, "", "", "", 0},
      {"port empty", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":""})", nullptr, "", "", "", 0},
      {"port true", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":true})", nullptr, "", "", "", 0},
      {"port null", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":null})", nullptr, "", "", "", 0},
      {"port negative", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":-1})", nullptr, "", "", "", 0},
      {"port too large", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":4294967296})", nullptr, "", "", "", 0},
      {"port an object", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":{}})", nullptr, "", "", "", 0},
      {"no deviceid", R"({"ip":"","devname":"","qxversion":"","port":1})", nullptr, "", "", "", 0},
      {"no ip", R"({"deviceid":"b","devname":"","qxversion":"","port":1})", nullptr, "", "", "", 0},
      {"no devname", R"({"deviceid":"b","ip":"","qxversion":"","port":1})", nullptr, "", "", "", 0},
      {"no qxversion", R"({"deviceid":"b","ip":"","devname":"","port":1})", nullptr, "", "", "", 0},
      {"no port", R"({"deviceid":"b","ip":"","devname":"","qxversion":""})", nullptr, "", "", "", 0},
      {"a hello", R"({"ip":"10.0.0.7","port":50010})", nullptr, "", "", "", 0},
      {"not JSON", "hello there", nullptr, "", "", "", 0},
      {"empty", "", nullptr, "", "", "", 0},
      {"JSON cut short", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":1)", nullptr, "", "", "", 0},
      {"trailing junk", R"({"deviceid":"b","ip":"","devname":"","qxversion":"","port":1}x)", nullptr, "", "", "", 0},
      {"top level array", R"([{"deviceid":"b","ip":"","devname":"","qxversion":"","port":1}])", nullptr, "", "", "", 0},
  };
  for (const Case& c : cases) {
    std::optional<SDeviceInfo> info = ReadReply(c.text);
    // This must stop the test on a mismatch: a reply read where none was expected would go on to
    // compare deviceid with a null pointer.
    ASSERT_EQ(info.has_value(), c.id != nullptr) << c.label;
    ASSERT_EQ(ReadReplyThroughTreeWithinCap(c.text).has_value(), info.has_value()) << c.label;
    if (!info) continue;
    EXPECT_EQ(info->deviceid, c.id) << c.label;
    EXPECT_EQ(info->ip, c.ip) << c.label;
    EXPECT_EQ(info->devname, c.devname) << c.label;
    EXPECT_EQ(info->qxversion, c.version) << c.label;
    EXPECT_EQ(info->port, c.port) << c.label;
    // The two addresses are no members of the reply text, so the reader leaves them empty.
    EXPECT_EQ(info->local_ip, "") << c.label;
    EXPECT_EQ(info->remote_ip, "") << c.label;
  }
}

TEST(Reply, ANulInsideTheJsonMakesItInvalid) {
  // The length is given because a string built from the literal alone would end at the inner NUL.
  // DatagramText then cuts at that NUL, 28 bytes in, in the middle of a member name, and what is
  // left is not JSON.
  const std::string bytes("{\"deviceid\":\"b\",\"ip\":\"\",\"dev\0name\":\"\",\"qxversion\":\"\",\"port\":1}", 61);
  EXPECT_FALSE(ReadReply(DatagramText(bytes.data(), bytes.size())));
  // The 61 bytes before the NUL are a complete reply. The junk after it, which is not even UTF-8,
  // is cut off before the reader sees it.
  const std::string tail("{\"deviceid\":\"b\",\"ip\":\"\",\"devname\":\"\",\"qxversion\":\"\",\"port\":1}\0\xFFjunk", 66);
  EXPECT_TRUE(ReadReply(DatagramText(tail.data(), tail.size())));
}

// ReadReply keeps only what it needs of the reader's events; over texts that
// stress that shortcut it must read exactly what the reader's tree holds.
TEST(Reply, AgreesWithTheReadersTree) {
  // The members other than deviceid, without braces, so that a text can put its own deviceid in
  // front and still be a full reply.
  const std::string base = R"("ip":"i","devname":"d","qxversion":"v","port":1)";
  const std::string texts[] = {
      "{\"deviceid\":\"first\",\"deviceid\":\"second\"," + base + "}",
      "{\"deviceid\":{\"deviceid\":\"inner\"},\"deviceid\":\"later\"," + base + "}",
      "{\"nest\":{\"deviceid\":\"inner\",\"ip\":[1,{\"port\":2}]},\"deviceid\":\"outer\"," + base + "}",
      "{\"\\u0064eviceid\":\"escaped key\"," + base + "}",
      "{\"deviceid\":[\"a\",[\"b\"],{}]," + base + "}",
      "{\"deviceid\":\"x\",\"ip\":\"i\",\"devname\":\"d\",\"qxversion\":\"v\",\"port\":[]}",
      "{\"deviceid\":\"x\",\"ip\":\"i\",\"devname\":\"d\",\"qxversion\":\"v\",\"port\":\"1\",\"port\":2}",
      "{\"deviceid\":-0.5e-3,\"ip\":1E+2,\"devname\":\"\\ud83d\\ude00\",\"qxversion\":\"\\n\\t\\\"\",\"port\":\"9\"}",
      "{\"a\":[[[[{\"deviceid\":1}]]]],\"deviceid\":2," + base + "}",
      "[{\"deviceid\":\"x\"," + base + "}]",
      "\"{\\\"deviceid\\\":1}\"",
      "{}",
      "{\"deviceid\":\"x\"," + base + ",}",
      "{\"deviceid\":\"x\"," + base + "}{}",
      "{\"deviceid\":\"bad \\x escape\"," + base + "}",
      "{\"deviceid\":\"raw\ttab\"," + base + "}",
      "{\"deviceid\":01," + base + "}",
      "{\"deviceid\":\"\xff\xfe\"," + base + "}",
  };
  for (const std::string& text : texts) {
    const std::optional<SDeviceInfo> fast = ReadReply(text);
    const std::optional<SDeviceInfo> tree = ReadReplyThroughTreeWithinCap(text);
    // Once this holds, a reply in fast means one in tree too, so the field comparisons below may
    // read both.
    ASSERT_EQ(fast.has_value(), tree.has_value()) << text;
    if (!fast) continue;
    EXPECT_EQ(fast->deviceid, tree->deviceid) << text;
    EXPECT_EQ(fast->ip, tree->ip) << text;
    EXPECT_EQ(fast->devname, tree->devname) << text;
    EXPECT_EQ(fast->qxversion, tree->qxversion) << text;
    EXPECT_EQ(fast->port, tree->port) << text;
  }
}

TEST(Reply, MadeTextReadsBack) {
  // The texts hold a quotation mark, a backslash, a tab and a control byte, which JSON allows in a
  // string only as escapes, and the port is the largest 32 bits hold. Both local_ip and remote_ip
  // stay empty, as they would not come back.
  const SDeviceInfo device{"10.0.0.9", "", "", "lamp \"1\"\\/", "tab\there \x01", "\xC3\xA9", 4294967295u};
  const std::optional<SDeviceInfo> read = ReadReply(MakeReplyText(device));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->deviceid, device.deviceid);
  EXPECT_EQ(read->ip, device.ip);
  EXPECT_EQ(read->devname, device.devname);
  EXPECT_EQ(read->qxversion, device.qxversion);
  EXPECT_EQ(read->port, device.port);
}

TEST(Reply, TextFieldsOfAtMostKMaxFieldBytes) {
  const std::string at(kMaxFieldBytes, 'x'), over(kMaxFieldBytes + 1, 'x');
  // Six bytes of text that an escape makes one byte of.
  const std::string escapedAt = std::string(kMaxFieldBytes - 1, 'x') + "\\u0041";
  // The cap counts bytes of the value, not of the JSON text. escapedAt is kMaxFieldBytes + 5 bytes
  // long as written but stands for kMaxFieldBytes, and is valid; the \n adds one more byte of
  // value and takes it over.
  const std::string escapedOver = escapedAt + "\\n";
  struct Case {
    const char* field;
    std::string text;
    bool valid;
  } cases[] = {
      {"deviceid", at, true},         {"deviceid", over, false},    {"ip", at, true},
      {"ip", over, false},            {"devname", at, true},        {"devname", over, false},
      {"qxversion", at, true},        {"qxversion", over, false},   {"devname", escapedAt, true},
      {"devname", escapedOver, false}, {"extra", over + over, true},
  };
  for (const Case& c : cases) {
    SDeviceInfo device{"i", "", "", "d", "n", "v", 1};
    std::string text = MakeReplyText(device);
    // The member's value goes in as raw JSON text, escapes and all.
    const std::string member = std::string("\"") + c.field + "\":\"";
    const std::size_t found = text.find(member);
    if (found == std::string::npos) {
      // MakeReplyText writes no "extra" member, so one is put in right after the opening brace.
      // Its text is over the cap twice and the reply must still be valid: the cap is for the
      // reply's own fields.
      text.insert(1, member + c.text + "\",");
    } else {
      const std::size_t value = found + member.size();
      // Replaces what stands between the quotation marks: in "ip":"i" that is one byte. The next
      // quotation mark ends the old value because the device's texts above contain none.
      text.replace(value, text.find('"', value) - value, c.text);
    }
    EXPECT_EQ(ReadReply(text).has_value(), c.valid) << c.field << " " << c.text.size();
    EXPECT_EQ(ReadReplyThroughTreeWithinCap(text).has_value(), c.valid) << c.field << " " << c.text.size();
  }
}

namespace {

std::string Nested(int depth, const std::string& inside) {
  // Nested(2, "1") is [[1]]. The depth becomes a string length, so it must not be negative.
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

std::string ReplyWithExtra(const std::string& extra) {
  return R"({"deviceid":"d","ip":"","devname":"","qxversion":"","port":1,"extra":)" + extra + "}";
}

}  // namespace

TEST(Reply, NestingBeyondTheLimitIsInvalid) {
  // The top object is one level, so the extra member may open kMaxJsonDepth - 1 more.
  EXPECT_TRUE(ReadReply(ReplyWithExtra(Nested(kMaxJsonDepth - 1, "1"))));
  EXPECT_FALSE(ReadReply(ReplyWithExtra(Nested(kMaxJsonDepth, "1"))));
  EXPECT_TRUE(ReadReply(ReplyWithExtra("\"" + std::string(1000, '[') + "\"")));  // brackets in a string count for nothing
  // The string starts with an escaped quotation mark. A scan that took it for the end of the
  // string would count the 1000 braces after it.
  EXPECT_TRUE(ReadReply(ReplyWithExtra("\"\\\"" + std::string(1000, '{') + "\"")));
  EXPECT_FALSE(ReadHello("{\"ip\":\"a\",\"port\":1,\"x\":" + Nested(kMaxJsonDepth, "") + "}"));

  // NestingWithin takes any text, JSON or not. Side by side, brackets do not add up: [][][] is one
  // level deep. Closing brackets with nothing open earn no credit: in ]]][[ a count gone to -3
  // would end at -1 and pass, but the answer for limit 1 is no. After an escaped backslash the
  // quotation mark does end the string, so the bracket behind it counts.
  struct Case {
    const char* text;
    int limit;
    bool within;
  } cases[] = {
      {"", 0, true},       {"[]", 1, true},           {"[]", 0, false},          {"[{}]", 1, false},
      {"[][][]", 1, true}, {"\"[[[\"", 0, true},       {"\"\\\"[\"", 0, true},    {"\"\\\\\"[", 0, false},
      {"]]][", 1, true},   {"]]][[", 1, false},       {"{\"a\":[1]}", 2, true},  {"{\"a\":[1]}", 1, false},
  };
  for (const Case& c : cases) EXPECT_EQ(NestingWithin(c.text, c.limit), c.within) << c.text << " " << c.limit;
}

// One datagram of nothing but brackets, the largest UDP payload over IPv4,
// read on a thread with a 256 KiB stack: a reader that recursed per level
// would need megabytes.
TEST(Reply, TheDeepestDatagramFitsASmallStack) {
  const std::string deepest(65507, '[');
  // Grows five bytes at a time to 65505 bytes, which is 13101 objects opened and none closed.
  std::string objects;
  while (objects.size() + 6 < 65507) objects += "{\"a\":";
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 256 * 1024);
  struct Texts {
    const std::string* texts[2];
    // Starts as true, the wrong answer, so a read that never stored its result would fail the
    // check at the end.
    bool read[4];
  } run{{&deepest, &objects}, {true, true, true, true}};
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, [](void* arg) -> void* {
    auto* r = static_cast<Texts*>(arg);
    r->read[0] = ReadReply(*r->texts[0]).has_value();
    r->read[1] = ReadReply(*r->texts[1]).has_value();
    r->read[2] = ReadHello(*r->texts[0]).has_value();
    r->read[3] = ReadHello(*r->texts[1]).has_value();
    return nullptr;
  }, &run), 0);
  // The thread works on run and the two strings, which live in this function, so it must have
  // ended before the results are read and before they go out of scope.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
  for (bool read : run.read) EXPECT_FALSE(read);
}

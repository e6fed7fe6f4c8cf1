#include "discovery/datagrams.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <gtest/gtest.h>

namespace {

// A reply read the long way: PropertyTree's read_json builds the tree and the
// five members are looked up in it. ReadReply must agree with it on every text.
std::optional<DeviceInfo> ReadReplyThroughTree(const std::string& text) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  try {
    std::istringstream stream(text);
    pt::read_json(stream, tree);
  } catch (const pt::json_parser_error&) {
    return std::nullopt;
  }
  auto member = [&tree](const char* key) -> std::optional<std::string> {
    auto child = tree.find(key);
    if (child == tree.not_found()) return std::nullopt;
    return child->second.data();
  };
  auto id = member("deviceid"), ip = member("ip"), name = member("devname"), version = member("qxversion"),
       port = member("port");
  if (!id || !ip || !name || !version || !port) return std::nullopt;
  std::optional<std::uint32_t> portValue = ReadReplyPort(*port);
  if (!portValue) return std::nullopt;
  return DeviceInfo{*ip, "", "", *id, *name, *version, *portValue};
}

}  // namespace

TEST(HelloText, NamesTheListenerAddressAndPort) {
  EXPECT_EQ(MakeHelloText("10.0.0.7", 50010), "{\"ip\":\"10.0.0.7\",\"port\":50010}");
  EXPECT_EQ(MakeHelloText("10.0.0.7", 50010).size(), 30u);
  EXPECT_EQ(MakeHelloText("255.255.255.255", 65009), "{\"ip\":\"255.255.255.255\",\"port\":65009}");
}

TEST(Addresses, DottedQuadWithoutLeadingZeros) {
  EXPECT_EQ(FormatIPv4(0), "0.0.0.0");
  EXPECT_EQ(FormatIPv4(0x7F000001), "127.0.0.1");
  EXPECT_EQ(FormatIPv4(0x0A4D0003), "10.77.0.3");
  EXPECT_EQ(FormatIPv4(0xFFFFFFFF), "255.255.255.255");
  EXPECT_EQ(FormatIPv4(0xC0A8640A), "192.168.100.10");
  EXPECT_EQ(FormatIPv4(0x01020304), "1.2.3.4");
}

TEST(ReplyText, EndsAtTheFirstNul) {
  const char bytes[] = "{\"a\":1}\0junk{";
  EXPECT_EQ(ReplyText(bytes, sizeof bytes - 1), "{\"a\":1}");
  EXPECT_EQ(ReplyText(bytes, 3), "{\"a");
  EXPECT_EQ(ReplyText("", 0), "");
}

TEST(ReplyPort, DigitsWithWhiteSpaceAroundThem) {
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
    std::optional<std::uint32_t> port = ReadReplyPort(c.text);
    EXPECT_EQ(port.has_value(), c.valid) << c.text;
    if (c.valid && port) {
      EXPECT_EQ(*port, c.value) << c.text;
    }
  }
}

TEST(Reply, ValuesBecomeTextTheReadersWay) {
  struct Case {
    const char* label;
    std::string text;
    // deviceid, ip, devname, qxversion, port; no id means invalid
    const char* id;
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
    std::optional<DeviceInfo> info = ReadReply(c.text);
    ASSERT_EQ(info.has_value(), c.id != nullptr) << c.label;
    ASSERT_EQ(ReadReplyThroughTree(c.text).has_value(), info.has_value()) << c.label;
    if (!info) continue;
    EXPECT_EQ(info->deviceid, c.id) << c.label;
    EXPECT_EQ(info->ip, c.ip) << c.label;
    EXPECT_EQ(info->devname, c.devname) << c.label;
    EXPECT_EQ(info->qxversion, c.version) << c.label;
    EXPECT_EQ(info->port, c.port) << c.label;
    EXPECT_EQ(info->local_ip, "") << c.label;
    EXPECT_EQ(info->remote_ip, "") << c.label;
  }
}

TEST(Reply, ANulInsideTheJsonMakesItInvalid) {
  const std::string bytes("{\"deviceid\":\"b\",\"ip\":\"\",\"dev\0name\":\"\",\"qxversion\":\"\",\"port\":1}", 61);
  EXPECT_FALSE(ReadReply(ReplyText(bytes.data(), bytes.size())));
  const std::string tail("{\"deviceid\":\"b\",\"ip\":\"\",\"devname\":\"\",\"qxversion\":\"\",\"port\":1}\0\xFFjunk", 66);
  EXPECT_TRUE(ReadReply(ReplyText(tail.data(), tail.size())));
}

// ReadReply keeps only what it needs of the reader's events; over texts that
// stress that shortcut it must read exactly what the reader's tree holds.
TEST(Reply, AgreesWithTheReadersTree) {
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
    const std::optional<DeviceInfo> fast = ReadReply(text);
    const std::optional<DeviceInfo> tree = ReadReplyThroughTree(text);
    ASSERT_EQ(fast.has_value(), tree.has_value()) << text;
    if (!fast) continue;
    EXPECT_EQ(fast->deviceid, tree->deviceid) << text;
    EXPECT_EQ(fast->ip, tree->ip) << text;
    EXPECT_EQ(fast->devname, tree->devname) << text;
    EXPECT_EQ(fast->qxversion, tree->qxversion) << text;
    EXPECT_EQ(fast->port, tree->port) << text;
  }
}

// The configuration reading rules, from a table of texts.
#include "host/config.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

// Holds everything one read gives back. The three parts are kept together because a read can end
// in Ok and still have refused entries, which show only in the report text and in the
// configuration's rejected count.
struct Outcome {
  EConfigResult m_result;
  std::string m_report;
  SConfiguration m_config;
};

// Runs ReadConfiguration on the text with its report sent to memory instead of a file, so a test
// can compare the report byte for byte.
Outcome Read(const std::string& text) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* report = open_memstream(&buffer, &size);
  Outcome outcome;
  // The configuration is filled inside the outcome, so a test sees whatever was stored, whichever
  // result comes back.
  outcome.m_result = ReadConfiguration(text, outcome.m_config, report);
  // The stream has to be closed before the buffer is read: open_memstream settles the pointer and
  // the size only on a flush or a close.
  std::fclose(report);
  // Copied by size, not up to a NUL, so a stray zero byte in a report would show up as a mismatch.
  outcome.m_report.assign(buffer, size);
  // The memory behind open_memstream belongs to the caller, even after the stream is closed.
  std::free(buffer);
  return outcome;
}

// One text with the servers and broadcast ports it should leave. Refused entries are simply absent
// from both lists; the reports about them are tested separately below.
struct Case {
  // Also becomes the suffix of the test's name, so it must be unique in the table and made of
  // letters, digits and underscores only.
  const char* m_label;
  const char* m_text;
  std::vector<std::pair<std::string, std::uint16_t>> m_servers;
  std::vector<std::uint32_t> m_ports;
};

// Test names and failures show the case's label, not its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.m_label; }

// Has no setup of its own; it only ties the Case parameter to the test below.
class ConfigCases : public testing::TestWithParam<Case> {};

// Every case expects Ok, even those with refused ports: a bad entry is dropped and the read goes
// on. The report is printed only if that expectation fails.
TEST_P(ConfigCases, ReadsServersAndPorts) {
  const Case& c = GetParam();
  const Outcome outcome = Read(c.m_text);
  ASSERT_EQ(outcome.m_result, EConfigResult::Ok) << outcome.m_report;
  std::vector<std::pair<std::string, std::uint16_t>> servers;
  // Flattened to pairs, which compare and print without help. The order is kept, so the comparison
  // also proves that servers stay in file order.
  for (const SPendingServer& s : outcome.m_config.m_servers) servers.emplace_back(s.m_name, s.m_port);
  EXPECT_EQ(servers, c.m_servers);
  EXPECT_EQ(outcome.m_config.m_broadcastPorts, c.m_ports);
}

// A server port may be 0, a broadcast port may not: 0 to 65535 against 1 to 65535. Fractions are
// cut toward zero (80.9 gives 80, -0.5 gives 0), true counts as 1, and strings, null, objects and
// arrays count as 0, which a server keeps and the broadcast list drops. Numbers beyond 32 bits
// must be refused before any narrowing: 4294967296 would wrap to port 0 and 4294967297 to port 1,
// both of which would pass.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigCases,
    testing::Values(
        Case{"bounds", R"({"servers":{"a":{"port":0},"b":{"port":65535},"c":{"port":-1},"d":{"port":65536}},
             "broadcast_ports":[1,65535,0,65536,-1]})",
             {{"a", 0}, {"b", 65535}}, {1, 65535}},
        Case{"odd_values", R"({"servers":{"s":{"port":"80"},"t":{"port":true},"f":{"port":false},
             "n":{"port":null},"x":{"port":80.9},"y":{"port":-0.5},"o":{"port":{}},"a":{"port":[5]}},
             "broadcast_ports":[true,"7",2.7,[1]]})",
             {{"s", 0}, {"t", 1}, {"f", 0}, {"n", 0}, {"x", 80}, {"y", 0}, {"o", 0}, {"a", 0}}, {1, 2}},
        Case{"case_and_first_match", R"({"Servers":{"a":{"PORT":5,"port":6}},"servers":{"b":{"port":1}},
             "BROADCAST_PORTS":[9],"broadcast_ports":[8]})",
             {{"a", 5}}, {9}},
        Case{"file_order_and_duplicates", R"({"servers":{"z":{"port":1},"a":{"port":2},"z":{"port":3}},
             "broadcast_ports":[5,5,4]})",
             {{"z", 1}, {"a", 2}, {"z", 3}}, {5, 5, 4}},
        Case{"beyond_32_bits", R"({"servers":{"big":{"port":4294967296},"small":{"port":-4294967296}},
             "broadcast_ports":[4294967297]})",
             {}, {}},
        Case{"broadcast_ports_not_an_array", R"({"servers":{},"broadcast_ports":7})", {}, {}},
        Case{"broadcast_ports_object_elements", R"({"servers":{},"broadcast_ports":{"a":3,"b":4}})",
             {}, {3, 4}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.m_label); });

// Refusals and announcements share one stream in reading order, so the refused 'x' comes before
// the start of 'y'. Only refusals are counted: 70000 and the broadcast port 0 make 2, and the
// announcement adds nothing.
TEST(ConfigReports, EveryReportIsALine) {
  const Outcome outcome = Read(R"({"servers":{"x":{"port":70000},"y":{"port":1}},"broadcast_ports":[0]})");
  EXPECT_EQ(outcome.m_report,
            "error in 'qxhost.conf' key 'x' 'port' : 70000\n"
            "server 'y' starting...\n"
            "error in 'qxhost.conf' key 'broadcast_ports' : [0]\n");
  EXPECT_EQ(outcome.m_config.m_rejected, 2);
}

// Two kinds of failure are told apart: text that does not parse, and text that parses but has no
// usable "servers" object.
TEST(ConfigReports, FailuresStopBeforeServers) {
  EXPECT_EQ(Read("").m_result, EConfigResult::ParseError);
  // The brackets hold the text left where parsing stopped. Here the input ran out, so nothing is
  // left between them.
  EXPECT_EQ(Read("[1,2").m_report, "error in 'qxhost.conf' : []\n");
  // Parsing stops where a colon was due after "a", so the rest of the text, 1}, is shown.
  EXPECT_EQ(Read("{\"a\" 1}").m_report, "error in 'qxhost.conf' : [1}]\n");
  EXPECT_EQ(Read("{}").m_result, EConfigResult::NoServers);
  // An empty array is valid JSON, so the complaint is about the key 'servers' and shows the value
  // found in its place.
  EXPECT_EQ(Read("[]").m_report, "error in 'qxhost.conf' key 'servers' : []\n");
  EXPECT_EQ(Read(R"({"servers":3})").m_result, EConfigResult::NoServers);
}

// "device_ttl": whole seconds from 1 to 86400; anything else is reported
// like any bad value, and devices then never expire.
TEST(ConfigDeviceTtl, RangeAndBadValues) {
  // The value is raw JSON put into the text as it stands, so "60" with its quotes is a string and
  // not a number. The report field holds only the value's part of the line. 60.0 passes as a whole
  // number, and 1e10 is reported as 10000000000: the number read, not its spelling.
  struct TtlCase {
    const char* m_value;  // nullptr: no key
    std::uint32_t m_ttl;
    const char* m_report;
  } cases[] = {
      {nullptr, 0, ""},
      {"1", 1, ""},
      {"86400", 86400, ""},
      {"60.0", 60, ""},
      {"0", 0, "0"},
      {"86401", 0, "86401"},
      {"-5", 0, "-5"},
      {"1.5", 0, "1.5"},
      {"1e10", 0, "10000000000"},
      {"\"60\"", 0, "\"60\""},
      {"true", 0, "true"},
      {"null", 0, "null"},
      {"[60]", 0, "[60]"},
  };
  for (const TtlCase& c : cases) {
    // The closing brace is left off until the read, so that the optional key can be added at the
    // end.
    std::string text = R"({"servers":{},"broadcast_ports":[1])";
    if (c.m_value) text += std::string(R"(,"device_ttl":)") + c.m_value;
    const Outcome outcome = Read(text + "}");
    // A bad lifetime costs only itself: the read still ends in Ok.
    ASSERT_EQ(outcome.m_result, EConfigResult::Ok) << text;
    EXPECT_EQ(outcome.m_config.m_deviceTtl, c.m_ttl) << text;
    // An empty report field means no line at all, and so also a rejected count of 0 below.
    const std::string report =
        *c.m_report ? std::string("error in 'qxhost.conf' key 'device_ttl' : ") + c.m_report + "\n" : "";
    EXPECT_EQ(outcome.m_report, report) << text;
    EXPECT_EQ(outcome.m_config.m_rejected, *c.m_report ? 1 : 0) << text;
  }
  // Found whatever its case, as every key is; the first of repeated keys counts.
  EXPECT_EQ(Read(R"({"servers":{},"broadcast_ports":[1],"DEVICE_TTL":5,"device_ttl":6})").m_config.m_deviceTtl, 5u);
}

}  // namespace

// "stop_timeout": the value taken, and the report for a bad one (the default stands then).
TEST(ConfigStopTimeout, AcceptedRangeAndReports) {
  // Unlike "device_ttl", this key cuts fractions (2.9 gives 2) and reports a bad value as the
  // number it converts to: "30" in quotes shows as 0 and true as 1. That 1 is refused although the
  // number 1 is accepted, so the type counts as well as the range.
  struct Row {
    const char* m_value;  // nullptr: no key
    int m_seconds;
    const char* m_report;
  };
  const Row rows[] = {
      {nullptr, 10, ""},
      {"1", 1, ""},
      {"3600", 3600, ""},
      {"2.9", 2, ""},
      {"0", 10, "error in 'qxhost.conf' key 'stop_timeout' : 0\n"},
      {"3601", 10, "error in 'qxhost.conf' key 'stop_timeout' : 3601\n"},
      {"-5", 10, "error in 'qxhost.conf' key 'stop_timeout' : -5\n"},
      {"\"30\"", 10, "error in 'qxhost.conf' key 'stop_timeout' : 0\n"},
      {"true", 10, "error in 'qxhost.conf' key 'stop_timeout' : 1\n"},
  };
  for (const Row& row : rows) {
    std::string text = "{\"servers\":{},\"broadcast_ports\":[]";
    // The odd case of the key makes each row with a value also check that keys are found in any
    // case, while the report keeps the lower-case name.
    if (row.m_value) text += std::string(",\"STOP_timeout\":") + row.m_value;
    text += "}";
    const Outcome outcome = Read(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome.m_result, EConfigResult::Ok);
    EXPECT_EQ(outcome.m_config.m_stopTimeoutSeconds, row.m_seconds);
    EXPECT_EQ(outcome.m_report, row.m_report);
    EXPECT_EQ(outcome.m_config.m_rejected, *row.m_report ? 1 : 0);
  }
}

// A long list is read whole, in order, its bad entries reported at their place.
TEST(ConfigBroadcastPorts, LongListReadWhole) {
  // Kept below 65535 so that the ports do not wrap: they run 1, 2, 3 and so on, with 0 in place of
  // 10000, 20000, 30000 and 40000. That leaves 39996 ports and 4 reports.
  constexpr int kEntries = 40000;
  std::string text = R"({"servers":{},"broadcast_ports":[)";
  std::vector<std::uint32_t> expected;
  for (int i = 0; i < kEntries; ++i) {
    // Every 10,000th entry is 0: reported and skipped.
    const std::uint32_t port = i % 10000 == 9999 ? 0 : std::uint32_t(i % 65535 + 1);
    if (i) text += ',';
    text += std::to_string(port);
    if (port) expected.push_back(port);
  }
  const Outcome outcome = Read(text + "]}");
  ASSERT_EQ(outcome.m_result, EConfigResult::Ok);
  EXPECT_EQ(outcome.m_config.m_broadcastPorts, expected);
  std::string report;
  // The lines are identical because a report gives the entry's value and not its index.
  for (int i = 0; i < kEntries / 10000; ++i) report += "error in 'qxhost.conf' key 'broadcast_ports' : [0]\n";
  EXPECT_EQ(outcome.m_report, report);
  EXPECT_EQ(outcome.m_config.m_rejected, kEntries / 10000);
}

// "body_memory": whole bytes from 1 to 2^53; a bad value is reported and
// leaves 0, which the host takes for its default.
TEST(ConfigBodyMemory, AcceptedRangeAndReports) {
  // The upper limit is 2^53, up to which a double holds every whole number exactly. The row beyond
  // it uses 2^54, because 2^53 + 1 read as a double would round back to 2^53 and look valid.
  struct Row {
    const char* m_value;  // nullptr: no key
    std::uint64_t m_bytes;
    const char* m_report;  // what follows the key in the report; "" for none
  };
  const Row rows[] = {
      {nullptr, 0, ""},
      {"1", 1, ""},
      {"536870912", 536870912, ""},
      {"9007199254740992", kMaxBodyMemory, ""},
      {"1e9", 1000000000, ""},
      {"0", 0, "0"},
      {"-1", 0, "-1"},
      {"1.5", 0, "1.5"},
      {"18014398509481984", 0, "18014398509481984"},
      {"\"512M\"", 0, "\"512M\""},
      {"true", 0, "true"},
      {"null", 0, "null"},
  };
  for (const Row& row : rows) {
    std::string text = R"({"servers":{},"broadcast_ports":[])";
    if (row.m_value) text += std::string(R"(,"Body_Memory":)") + row.m_value;
    const Outcome outcome = Read(text + "}");
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome.m_result, EConfigResult::Ok);
    EXPECT_EQ(outcome.m_config.m_bodyMemory, row.m_bytes);
    const std::string report =
        *row.m_report ? std::string("error in 'qxhost.conf' key 'body_memory' : ") + row.m_report + "\n" : "";
    EXPECT_EQ(outcome.m_report, report);
    EXPECT_EQ(outcome.m_config.m_rejected, *row.m_report ? 1 : 0);
  }
}

// Server names are the keys whole, as the text writes them: the parser's
// keys end at a NUL, so a second walk finds them again, past values that
// hold quotes, brackets and escapes of their own.
TEST(ConfigNames, KeysAreReadWhole) {
  using namespace std::string_literals;
  // Texts and names are std::string because names here contain NULs, at which a plain C string
  // would end.
  struct Row {
    const char* m_label;
    std::string m_text;
    std::vector<std::string> m_names;
  };
  const Row rows[] = {
      {"nul", R"({"servers":{"a\u0000b":{"port":1},"\u0000":{"port":2}}})", {"a\0b"s, "\0"s}},
      {"escapes and UTF-8", R"({"servers":{"q\"\\\/\b\f\n\r\t":{"port":1},"\u00e9\ud83d\ude00x":{"port":2}}})",
       {"q\"\\/\b\f\n\r\t", "\xC3\xA9\xF0\x9F\x98\x80x"}},
      {"raw bytes as they are", "{\"servers\":{\"\xC3\xA9\":{\"port\":1}}}", {"\xC3\xA9"}},
      {"after values that look like keys",
       R"({"x":"}\"{","y":[{"servers":{"no":{"port":1}}},[],{},"]",-1.5e3,true,null],
           "servers":{"a\u0000":{"port":1,"k":{"s":"\u0000"}},"b":{"port":2}}})",
       {"a\0"s, "b"}},
      {"a byte order mark first", "\xEF\xBB\xBF{ \"servers\" : { \"a\\u0000\" : { \"port\" : 1 } } }", {"a\0"s}},
      {"the first servers key whatever its case", R"({"SERVERS":{"a\u0000":{"port":1}},"servers":{"b":{"port":2}}})",
       {"a\0"s}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.m_label);
    const Outcome outcome = Read(row.m_text);
    ASSERT_EQ(outcome.m_result, EConfigResult::Ok);
    std::vector<std::string> names;
    for (const SPendingServer& s : outcome.m_config.m_servers) names.push_back(s.m_name);
    EXPECT_EQ(names, row.m_names);
  }
}

// A name or key is escaped in every report, so that none can end the line.
TEST(ConfigNames, ReportsEscapeNames) {
  // Printed raw, the first name would break into two lines, the second reading like the start of a
  // server 'b'. Quotes inside a name are left as they are. The last server has no port, which is
  // reported as missing and not read as 0.
  const Outcome outcome = Read(R"({"servers":{"a\nserver 'b' starting...":{"port":1},"c\u0000d":{"port":-1},
                                  "e\r":{}},"broadcast_ports":[]})");
  EXPECT_EQ(outcome.m_report,
            "server 'a\\x0Aserver 'b' starting...' starting...\n"
            "error in 'qxhost.conf' key 'c\\x00d' 'port' : -1\n"
            "error in 'qxhost.conf' key 'e\\x0D' 'port' : missing\n");
  // Names under "shared" go through the same escaping.
  EXPECT_EQ(Read(R"({"servers":{},"broadcast_ports":[],"shared":{"a\nb":0}})").m_report,
            "error in 'qxhost.conf' key 'shared' 'a\\x0Ab' : 0\n");
}

// "access_log": true or false in a server's member; another value is
// reported, and the server starts without the log.
TEST(ConfigAccessLog, ValuesAndReports) {
  // Only a real true or false is taken, so 1 does not count as true. Of two spellings of the key,
  // the first in the text decides.
  struct Row {
    const char* m_member;
    bool m_on;
    const char* m_report;  // before the announcement; "" for none
  };
  const Row rows[] = {
      {R"({"port":1})", false, ""},
      {R"({"port":1,"access_log":true})", true, ""},
      {R"({"port":1,"ACCESS_LOG":true,"access_log":false})", true, ""},
      {R"({"port":1,"access_log":false})", false, ""},
      {R"({"port":1,"access_log":1})", false, "error in 'qxhost.conf' key 's' 'access_log' : 1\n"},
      {R"({"port":1,"access_log":"yes"})", false, "error in 'qxhost.conf' key 's' 'access_log' : \"yes\"\n"},
      {R"({"port":1,"access_log":null})", false, "error in 'qxhost.conf' key 's' 'access_log' : null\n"},
  };
  for (const Row& row : rows) {
    const std::string text = std::string(R"({"broadcast_ports":[],"servers":{"s":)") + row.m_member + "}}";
    SCOPED_TRACE(text);
    const Outcome outcome = Read(text);
    // A bad "access_log" must not cost the server, unlike a bad port or a bad "workers" value.
    ASSERT_EQ(outcome.m_config.m_servers.size(), 1u);
    EXPECT_EQ(outcome.m_config.m_servers[0].m_accessLog, row.m_on);
    EXPECT_EQ(outcome.m_report, std::string(row.m_report) + "server 's' starting...\n");
    EXPECT_EQ(outcome.m_config.m_rejected, *row.m_report ? 1 : 0);
  }
}

// "shared" maps names to capacities from 1 to 2^53. The key itself is found in any case, but the
// names inside are told apart by case, so "sessions" and "Sessions" are two declarations.
TEST(ConfigShared, NamesCapsAndReports) {
  struct Row {
    const char* m_shared;  // the value of "shared"
    std::vector<std::pair<std::string, std::uint64_t>> m_declared;
    const char* m_report;  // every report line, "" for none
  };
  // A bad entry is skipped and its neighbours stand. In the repeated row "a" keeps 100, while "b"
  // ends up undeclared: its first value, 0, is refused and the later 300 counts as a repeat. A
  // value that is not an object gets one report for the whole key.
  const Row rows[] = {
      {R"({"sessions":1048576,"Sessions":1,"x":9007199254740992})",
       {{"sessions", 1048576}, {"Sessions", 1}, {"x", kMaxSharedCapacity}}, ""},
      {"{}", {}, ""},
      {R"({"a":0,"b":-1,"c":1.5,"d":"100","e":true,"f":null,"g":{},"h":18014398509481984,"ok":2})",
       {{"ok", 2}},
       "error in 'qxhost.conf' key 'shared' 'a' : 0\n"
       "error in 'qxhost.conf' key 'shared' 'b' : -1\n"
       "error in 'qxhost.conf' key 'shared' 'c' : 1.5\n"
       "error in 'qxhost.conf' key 'shared' 'd' : \"100\"\n"
       "error in 'qxhost.conf' key 'shared' 'e' : true\n"
       "error in 'qxhost.conf' key 'shared' 'f' : null\n"
       "error in 'qxhost.conf' key 'shared' 'g' : {}\n"
       "error in 'qxhost.conf' key 'shared' 'h' : 18014398509481984\n"},
      // The first of a repeated name counts, even when it was the bad one.
      {R"({"a":100,"a":200,"b":0,"b":300})", {{"a", 100}},
       "error in 'qxhost.conf' key 'shared' 'a' : repeated\n"
       "error in 'qxhost.conf' key 'shared' 'b' : 0\n"
       "error in 'qxhost.conf' key 'shared' 'b' : repeated\n"},
      {"[1024]", {}, "error in 'qxhost.conf' key 'shared' : [1024]\n"},
      {"1024", {}, "error in 'qxhost.conf' key 'shared' : 1024\n"},
  };
  for (const Row& row : rows) {
    const std::string text = std::string(R"({"servers":{},"broadcast_ports":[],"SHARED":)") + row.m_shared + "}";
    const Outcome outcome = Read(text);
    SCOPED_TRACE(text);
    EXPECT_EQ(outcome.m_result, EConfigResult::Ok);
    std::vector<std::pair<std::string, std::uint64_t>> declared;
    for (const SSharedDeclaration& d : outcome.m_config.m_shared) declared.emplace_back(d.m_name, d.m_capacity);
    EXPECT_EQ(declared, row.m_declared);
    EXPECT_EQ(outcome.m_report, row.m_report);
    // Each refusal writes exactly one line, so the newlines in the expected report give the
    // expected count, 8 for the row of bad values. This holds because the text declares no
    // servers, whose announcements would add lines.
    int lines = 0;
    for (const char* c = row.m_report; *c; ++c) lines += *c == '\n';
    EXPECT_EQ(outcome.m_config.m_rejected, lines);
  }
}

// "workers": a whole number from 1 to 256, or "auto" (the online CPUs, at
// most 64). Any other value is reported like a bad port and skips the server.
TEST(ConfigWorkers, AcceptedValuesAndReports) {
  // What "auto" gives depends on the machine, so the expected number is worked out here. sysconf
  // can return -1, which is raised to 1; 96 CPUs would be cut to 64.
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  const unsigned automatic = unsigned(std::min<long>(std::max<long>(online, 1), kMaxAutoWorkers));
  // 0 can stand for a skipped server because accepted counts start at 1. "auto" is matched
  // exactly, so "AUTO" is refused although keys ignore case.
  struct Row {
    const char* m_value;  // nullptr: no key
    unsigned m_workers;   // 0: the server is skipped
    const char* m_report;  // the report's value for a skipped server
  };
  const Row rows[] = {
      {nullptr, 1, ""},
      {"1", 1, ""},
      {"4", 4, ""},
      {"256", 256, ""},
      {"4.0", 4, ""},
      {"\"auto\"", automatic, ""},
      {"0", 0, "0"},
      {"-1", 0, "-1"},
      {"257", 0, "257"},
      {"2.5", 0, "2.5"},
      {"\"4\"", 0, "\"4\""},
      {"\"AUTO\"", 0, "\"AUTO\""},
      {"true", 0, "true"},
      {"null", 0, "null"},
      {"[2]", 0, "[2]"},
  };
  for (const Row& row : rows) {
    std::string text = R"({"servers":{"web":{"port":80)";
    if (row.m_value) text += std::string(R"(,"Workers":)") + row.m_value;
    const Outcome outcome = Read(text + R"(}},"broadcast_ports":[]})");
    SCOPED_TRACE(text);
    ASSERT_EQ(outcome.m_result, EConfigResult::Ok);
    // A skipped server leaves no entry and no announcement; the refusal is its whole report.
    if (row.m_workers == 0) {
      EXPECT_TRUE(outcome.m_config.m_servers.empty());
      EXPECT_EQ(outcome.m_report, std::string("error in 'qxhost.conf' key 'web' 'workers' : ") + row.m_report + "\n");
      EXPECT_EQ(outcome.m_config.m_rejected, 1);
      continue;
    }
    ASSERT_EQ(outcome.m_config.m_servers.size(), 1u);
    EXPECT_EQ(outcome.m_config.m_servers[0].m_workers, row.m_workers);
    // The announcement gives a count only above one worker. The test goes by the number and not by
    // the row's text, since "auto" on a machine with one CPU also prints the short form.
    EXPECT_EQ(outcome.m_report, row.m_workers == 1 ? std::string("server 'web' starting...\n")
                                                   : "server 'web' starting " + std::to_string(row.m_workers) +
                                                         " workers...\n");
    EXPECT_EQ(outcome.m_config.m_rejected, 0);
  }
  // A bad port is the one report of a server that has both wrong.
  EXPECT_EQ(Read(R"({"servers":{"web":{"port":-1,"workers":0}},"broadcast_ports":[]})").m_report,
            "error in 'qxhost.conf' key 'web' 'port' : -1\n");
}

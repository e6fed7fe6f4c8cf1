/*
 * Checks the JSON that WriteDeviceList makes of a CDeviceSnapshot, byte for byte. The expected
 * text comes from three sides: PropertyTree's writer given the same devices, literals, and an
 * escaping table kept here. The last test ties the writer to DeviceListObjectBytes and
 * DeviceListBytes, which give the length of a list without writing it, and reads the snapshot back
 * field by field.
 */
#include "discovery/device_list.h"

#include <chrono>
#include <cstdio>
#include <sstream>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include <gtest/gtest.h>

#include "discovery/datagrams.h"

namespace pt = boost::property_tree;

namespace {

std::string ListOf(const std::vector<SDeviceInfo>& devices) {
  CDeviceSnapshot snapshot;
  for (const SDeviceInfo& device : devices) snapshot.Add(device);
  return WriteDeviceList(snapshot);
}

// PropertyTree's own JSON writer, for the same list: {"": list} in compact
// form, less the wrapper.
std::string WrittenByPropertyTree(const std::vector<SDeviceInfo>& devices) {
  pt::ptree root;
  // PropertyTree writes children with empty names as an array, so the list and each device in it
  // get the name "". The reference lets the devices be added to the list inside root.
  pt::ptree& list = root.push_back(pt::ptree::value_type("", pt::ptree()))->second;
  for (const SDeviceInfo& device : devices) {
    pt::ptree node;
    for (const SDeviceTextField& field : kDeviceTextFields) node.put_child(field.m_name, pt::ptree(device.*field.m_member));
    // The port goes in as text, and PropertyTree puts it in quotation marks like the other
    // members.
    node.push_back(pt::ptree::value_type(kDevicePortName, pt::ptree(std::to_string(device.port))));
    list.push_back(pt::ptree::value_type("", node));
  }
  std::ostringstream out;
  pt::write_json(out, root, false);
  const std::string text = out.str();
  // Drops the four characters {"": in front and two behind, the closing brace and the line end.
  // For no devices the 8 characters written leave the 2 of "".
  return text.substr(4, text.size() - 6);
}

// The escaping the device list promises, written out independently of the writer.
std::string Expected(unsigned char c) {
  switch (c) {
    case '"': return "\\\"";
    case '/': return "\\/";
    case '\\': return "\\\\";
    case 0x08: return "\\b";
    case 0x09: return "\\t";
    case 0x0A: return "\\n";
    case 0x0C: return "\\f";
    case 0x0D: return "\\r";
  }
  if (c < 0x20) {
    char hex[7];
    std::snprintf(hex, sizeof hex, "\\u00%02X", c);
    return hex;
  }
  return std::string(1, static_cast<char>(c));
}

}  // namespace

// An empty list is an empty JSON string and not [], so whoever reads the list must expect both a
// string and an array.
TEST(DeviceList, EmptyRegistryIsTwoQuotationMarks) {
  EXPECT_EQ(ListOf({}), "\"\"");
  EXPECT_EQ(WrittenByPropertyTree({}), "\"\"");
}

TEST(DeviceList, SameBytesAsPropertyTreesWriter) {
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  SDeviceInfo a{every, "10.0.0.1", "10.0.0.2", "a", "\xC3\xA9\xE2\x82\xAC", every, 0};
  SDeviceInfo b{"", "", "", "", "", "", 4294967295u};
  EXPECT_EQ(ListOf({a}), WrittenByPropertyTree({a}));
  EXPECT_EQ(ListOf({a, b, a}), WrittenByPropertyTree({a, b, a}));
  std::vector<SDeviceInfo> many;
  // Full and nearly empty devices take turns, so lengths change from one object to the next. The
  // 0u makes the sum unsigned, as braces allow no narrowing from int.
  for (int i = 0; i < 300; ++i) many.push_back(i % 2 ? a : SDeviceInfo{"", "", "", std::to_string(i), "", "", 0u + i});
  EXPECT_EQ(ListOf(many), WrittenByPropertyTree(many));
}

TEST(DeviceList, CompactArrayOfSevenStringMembers) {
  SDeviceInfo lamp{"10.0.0.9", "10.0.0.1", "10.0.0.8", "10", "Lamp", "2.1", 8080};
  SDeviceInfo empty;
  EXPECT_EQ(ListOf({lamp}),
            R"([{"ip":"10.0.0.9","local_ip":"10.0.0.1","remote_ip":"10.0.0.8","deviceid":"10","devname":"Lamp","qxversion":"2.1","port":"8080"}])");
  EXPECT_EQ(ListOf({lamp, empty}),
            R"([{"ip":"10.0.0.9","local_ip":"10.0.0.1","remote_ip":"10.0.0.8","deviceid":"10","devname":"Lamp","qxversion":"2.1","port":"8080"},)"
            R"({"ip":"","local_ip":"","remote_ip":"","deviceid":"","devname":"","qxversion":"","port":"0"}])");
  SDeviceInfo big;
  big.port = 4294967295u;
  EXPECT_NE(ListOf({big}).find(R"("port":"4294967295")"), std::string::npos);
}

TEST(DeviceList, EveryByteIsEscapedByTheTable) {
  // Plain text goes eight bytes at a time: every byte at every place of such a block.
  for (int c = 0; c < 256; ++c) {
    // The value is 18 bytes long for each count. Ten neighbouring positions include every place of
    // an eight-byte block, wherever the blocks begin.
    for (std::size_t before = 0; before <= 9; ++before) {
      SDeviceInfo device;
      device.devname = std::string(before, '<') + static_cast<char>(c) + std::string(17 - before, '>');
      const std::string text = ListOf({device});
      const std::string member = "\"devname\":\"" + std::string(before, '<') + Expected(static_cast<unsigned char>(c)) +
                                 std::string(17 - before, '>') + "\"";
      EXPECT_NE(text.find(member), std::string::npos) << "byte " << c << " after " << before << ": " << text;
    }
  }
  SDeviceInfo device;
  device.devname = "q\"s/b\\t\t\x01 \xC3\xA9\xE2\x82\xAC";
  // The length is needed: from the literal alone the string would be empty.
  device.qxversion = std::string("\0", 1);
  const std::string text = ListOf({device});
  EXPECT_NE(text.find(R"("devname":"q\"s\/b\\t\t\u0001 )" "\xC3\xA9\xE2\x82\xAC\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("qxversion":"\u0000")"), std::string::npos) << text;
  EXPECT_EQ(text.find('\0'), std::string::npos);
}

// What the registry counts a device as: the bytes the writer makes of it,
// escapes as written, and the snapshot gives back what went in.
TEST(DeviceList, ObjectBytesAndSnapshotReadBack) {
  std::string every;
  for (int c = 0; c < 256; ++c) every += static_cast<char>(c);
  const std::vector<SDeviceInfo> devices = {
      {"10.0.0.9", "10.0.0.1", "10.0.0.8", "10", "Lamp", "2.1", 8080},
      {every, "", "", "\x01\x01", std::string(kMaxFieldBytes, '"'), every, 4294967295u},
      {},
  };
  std::size_t objects = 0;
  CDeviceSnapshot snapshot;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // Around the objects come two brackets and a comma between neighbours: n objects take their
    // own bytes plus n + 1. One device adds 2, the three together add 4.
    EXPECT_EQ(DeviceListBytes(1, DeviceListObjectBytes(devices[i])), ListOf({devices[i]}).size()) << i;
    objects += DeviceListObjectBytes(devices[i]);
    // Each device gets a silence of its own, 0, 1500 and 3000 ms, so a mix-up of entries would
    // show below.
    snapshot.Add(devices[i], std::chrono::milliseconds(1500 * i));
  }
  EXPECT_EQ(DeviceListBytes(devices.size(), objects), ListOf(devices).size());
  // With no objects the n + 1 rule does not apply: the list is the 2 bytes of "".
  EXPECT_EQ(DeviceListBytes(0, 0), ListOf({}).size());
  ASSERT_EQ(snapshot.Size(), devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    for (int field = 0; field < kDeviceTextFieldCount; ++field)
      EXPECT_EQ(snapshot.Text(i, field), devices[i].*kDeviceTextFields[field].m_member) << i << " " << field;
    EXPECT_EQ(snapshot.Port(i), devices[i].port);
    EXPECT_EQ(snapshot.Silent(i), std::chrono::milliseconds(1500 * i));
  }
}

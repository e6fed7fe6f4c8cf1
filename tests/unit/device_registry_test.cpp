#include "discovery/device_registry.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::size_t kMax = CDeviceRegistry::kMaxDevices;

void Store(CDeviceRegistry& registry, const std::string& id, const std::string& name = "n") {
  CDeviceRegistry::CPending pending(DeviceInfo{"i", "l", "r", id, name, "v", 1});
  registry.Store(pending);
}

std::string Id(std::size_t i) { return "dev" + std::to_string(1000000 + i); }

std::vector<std::string> Ids(const CDeviceRegistry& registry) {
  std::vector<std::string> ids;
  registry.VisitInIdOrder([&ids](const DeviceInfo& device) { ids.push_back(device.deviceid); });
  return ids;
}

}  // namespace

TEST(Registry, AKnownIdIsReplacedInPlace) {
  CDeviceRegistry registry;
  Store(registry, "b", "first");
  Store(registry, "a");
  Store(registry, "b", "second");
  EXPECT_EQ(registry.Size(), 2u);
  EXPECT_EQ(Ids(registry), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(registry.Copy().at("b").devname, "second");
  EXPECT_EQ(registry.Copy().at("b").local_ip, "l");
}

// Fill the registry with ids 0..kMax-1, hear some of them again, then store
// new ids: each new id evicts the device heard from least recently.
TEST(Registry, ANewIdInAFullRegistryEvictsTheDeviceHeardFromLeastRecently) {
  struct Case {
    const char* label;
    std::vector<std::size_t> heardAgain;  // ids stored again after the fill, in this order
    std::size_t newIds;
    std::vector<std::size_t> evicted;  // exactly these of the first kMax are gone
  } cases[] = {
      {"one new id evicts the first stored", {}, 1, {0}},
      {"two new ids evict the first two", {}, 2, {0, 1}},
      {"a replacement counts as hearing", {0}, 1, {1}},
      {"replacements in order", {1, 0}, 2, {2, 3}},
      {"the oldest heard again survives the rest", {0}, kMax - 1, {}},
  };
  for (const Case& c : cases) {
    CDeviceRegistry registry;
    for (std::size_t i = 0; i < kMax; ++i) Store(registry, Id(i));
    ASSERT_EQ(registry.Size(), kMax);
    for (std::size_t i : c.heardAgain) Store(registry, Id(i), "again");
    for (std::size_t k = 0; k < c.newIds; ++k) Store(registry, "new" + std::to_string(k));
    EXPECT_EQ(registry.Size(), kMax) << c.label;
    const auto devices = registry.Copy();
    std::vector<std::size_t> evicted;
    for (std::size_t i = 0; i < kMax; ++i)
      if (!devices.count(Id(i))) evicted.push_back(i);
    if (c.newIds == kMax - 1) {
      EXPECT_EQ(evicted.size(), kMax - 1) << c.label;
      EXPECT_EQ(devices.count(Id(0)), 1u) << c.label;
    } else {
      EXPECT_EQ(evicted, c.evicted) << c.label;
    }
    for (std::size_t k = 0; k < c.newIds; ++k) EXPECT_EQ(devices.count("new" + std::to_string(k)), 1u) << c.label;
  }
}

TEST(Registry, ClearedRegistryFillsAgain) {
  CDeviceRegistry registry;
  for (std::size_t i = 0; i < kMax + 10; ++i) Store(registry, Id(i));
  EXPECT_EQ(registry.Size(), kMax);
  EXPECT_EQ(Ids(registry).front(), Id(10));
  registry.Clear();
  EXPECT_EQ(registry.Size(), 0u);
  Store(registry, "x");
  EXPECT_EQ(Ids(registry), std::vector<std::string>{"x"});
}

/*
 * Checks how CDeviceRegistry keeps devices: one entry per deviceid, visited in id order, within a
 * bound on their number and on the bytes of their list. When a bound is reached, the devices heard
 * from least recently make room, and with a time to live set, silent ones expire. The helpers
 * store a device through a CPending and read the registry back as ids, times or list text. Times
 * are passed in as offsets from one fixed start, so nothing here has to sleep.
 */
#include "discovery/device_registry.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "discovery/datagrams.h"
#include "discovery/device_list.h"

#include <gtest/gtest.h>

namespace {

using Clock = CDeviceRegistry::Clock;
using std::chrono::seconds;
constexpr std::size_t kMax = CDeviceRegistry::kMaxDevices;
const Clock::time_point kStart = Clock::now();

void Store(CDeviceRegistry& registry, const std::string& id, const std::string& name = "n",
           Clock::time_point at = kStart) {
  CDeviceRegistry::CPending pending(SDeviceInfo{"i", "l", "r", id, name, "v", 1});
  registry.Store(pending, at);
}

void Store(CDeviceRegistry& registry, SDeviceInfo device, Clock::time_point at = kStart) {
  CDeviceRegistry::CPending pending(std::move(device));
  registry.Store(pending, at);
}

// Starting at 1000000 keeps the numbers at seven digits, so the order of the ids as text is the
// order of i. Without it "dev10" would come before "dev9".
std::string Id(std::size_t i) { return "dev" + std::to_string(1000000 + i); }

// The list a snapshot of the registry writes.
std::string List(const CDeviceRegistry& registry) {
  CDeviceSnapshot snapshot;
  registry.VisitInIdOrder([&snapshot](const SDeviceInfo& device, Clock::time_point) { snapshot.Add(device); });
  return WriteDeviceList(snapshot);
}

// The times come in the order of the ids, not in the order of hearing.
std::vector<Clock::time_point> HeardTimes(const CDeviceRegistry& registry) {
  std::vector<Clock::time_point> times;
  registry.VisitInIdOrder([&times](const SDeviceInfo&, Clock::time_point heard) { times.push_back(heard); });
  return times;
}

std::vector<std::string> Ids(const CDeviceRegistry& registry) {
  std::vector<std::string> ids;
  registry.VisitInIdOrder([&ids](const SDeviceInfo& device, Clock::time_point) { ids.push_back(device.deviceid); });
  return ids;
}

}  // namespace

TEST(Registry, AKnownIdIsReplacedInPlace) {
  CDeviceRegistry registry;
  Store(registry, "b", "first");
  Store(registry, "a");
  Store(registry, "b", "second");
  EXPECT_EQ(registry.Size(), 2u);
  // "b" was stored first, yet "a" leads: the visit goes by id, and the second "b" took the place
  // of the first.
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
    // The stores in this test all carry the same time, kStart. What counts as least recent is
    // therefore decided by the order of the stores.
    for (std::size_t i = 0; i < kMax; ++i) Store(registry, Id(i));
    ASSERT_EQ(registry.Size(), kMax);
    // Moves these ids to the recent end. After 1 and 0 are heard again the oldest are 2 and 3, and
    // two new ids evict exactly those.
    for (std::size_t i : c.heardAgain) Store(registry, Id(i), "again");
    for (std::size_t k = 0; k < c.newIds; ++k) Store(registry, "new" + std::to_string(k));
    EXPECT_EQ(registry.Size(), kMax) << c.label;
    const auto devices = registry.Copy();
    std::vector<std::size_t> evicted;
    for (std::size_t i = 0; i < kMax; ++i)
      if (!devices.count(Id(i))) evicted.push_back(i);
    // The last case evicts all but one of the first kMax devices. Its evicted list is left empty,
    // and the number evicted and the survival of device 0 are checked instead.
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
  // Ten stores beyond the limit evicted ids 0 to 9.
  EXPECT_EQ(Ids(registry).front(), Id(10));
  registry.Clear();
  EXPECT_EQ(registry.Size(), 0u);
  Store(registry, "x");
  EXPECT_EQ(Ids(registry), std::vector<std::string>{"x"});
}

TEST(Registry, AReplyRenewsTheTimeHeard) {
  CDeviceRegistry registry;
  Store(registry, "a", "n", kStart);
  Store(registry, "b", "n", kStart + seconds(1));
  EXPECT_EQ(HeardTimes(registry), (std::vector<Clock::time_point>{kStart, kStart + seconds(1)}));
  Store(registry, "a", "again", kStart + seconds(5));
  // "a" now has the later time but still comes first, by its id.
  EXPECT_EQ(HeardTimes(registry), (std::vector<Clock::time_point>{kStart + seconds(5), kStart + seconds(1)}));
}

TEST(Registry, DevicesSilentForLongerThanTheTimeToLiveExpire) {
  CDeviceRegistry registry;
  CDeviceRegistry::CDropped dropped;
  // Device i is heard at second i, so the devices expire one after another.
  for (int i = 0; i < 5; ++i) Store(registry, Id(i), "n", kStart + seconds(i));
  // Without a time to live nothing expires, however long the silence.
  registry.Expire(kStart + seconds(1000000), dropped);
  EXPECT_EQ(registry.Size(), 5u);

  registry.SetTimeToLive(seconds(10));
  registry.Expire(kStart + seconds(10), dropped);  // silent for exactly the time to live: still here
  EXPECT_EQ(registry.Size(), 5u);
  // At second 11 device 0 has been silent for 11 s and goes. Device 1 has been silent for exactly
  // 10 s and would have stayed anyway; the store renews it to second 11.
  Store(registry, Id(1), "again", kStart + seconds(11));  // expires device 0 as it stores
  EXPECT_EQ(Ids(registry), (std::vector<std::string>{Id(1), Id(2), Id(3), Id(4)}));
  // Device 3, heard at second 3, is now one nanosecond over the 10 s, and device 2 is over by
  // more. Device 4 has been silent for about 9 s and device 1 for about 2 s, so both stay.
  registry.Expire(kStart + seconds(13) + std::chrono::nanoseconds(1), dropped);
  EXPECT_EQ(Ids(registry), (std::vector<std::string>{Id(1), Id(4)}));
  // The byte count must follow expiry as well as stores, so it is compared with a list really
  // written.
  EXPECT_EQ(registry.ListBytes(), List(registry).size());

  // A device that answers again after it expired is back.
  Store(registry, Id(0), "back", kStart + seconds(30));
  // By second 30 devices 1 and 4 are past their time, and storing device 0 expired them.
  EXPECT_EQ(Ids(registry), (std::vector<std::string>{Id(0)}));
  EXPECT_EQ(registry.Copy().at(Id(0)).devname, "back");
  registry.Expire(kStart + seconds(41), dropped);
  EXPECT_EQ(registry.Size(), 0u);
  EXPECT_EQ(registry.ListBytes(), 2u);

  // Zero turns expiry off again.
  registry.SetTimeToLive(Clock::duration::zero());
  Store(registry, Id(0), "n", kStart);
  registry.Expire(kStart + seconds(1000000), dropped);
  EXPECT_EQ(registry.Size(), 1u);
}

// Devices of one kind stored until the list is past its bound many times over:
// the list stays within it, full to within one device, and holds the devices
// heard last, the very last always among them.
TEST(Registry, TheDeviceListStaysWithinItsBound) {
  struct Case {
    const char* label;
    char fill;            // every byte of the four reply texts
    std::size_t textBytes;
  } cases[] = {
      {"short plain texts", 'x', 10},  // the device count binds first
      {"longest plain texts", 'x', kMaxFieldBytes},
      {"longest texts of quotation marks", '"', kMaxFieldBytes},
      {"longest texts of control bytes", '\x01', kMaxFieldBytes},
      {"longest texts of zero bytes", '\0', kMaxFieldBytes},
  };
  for (const Case& c : cases) {
    CDeviceRegistry registry;
    constexpr std::size_t kStores = 5000;
    std::size_t objectBytes = 0;
    for (std::size_t i = 0; i < kStores; ++i) {
      const std::string text(c.textBytes, c.fill);
      // The id is the ten characters of Id(i), filled up to textBytes, so each store brings a new
      // device while the objects of one case stay equal in size. For 10 bytes of text nothing is
      // added. The min keeps substr from starting past the end of a shorter text, which would
      // throw.
      SDeviceInfo device{text, "10.0.0.1", "10.0.0.2", Id(i) + text.substr(std::min(Id(i).size(), text.size())), text,
                        text, 1};
      // Measured before the device is moved from in the next line.
      objectBytes = DeviceListObjectBytes(device);
      Store(registry, std::move(device), kStart + std::chrono::milliseconds(i));
      // Checked after each store, not just at the end, so the list may not go over its bound even
      // for a moment between stores.
      ASSERT_LE(registry.ListBytes(), kMaxDeviceListBytes) << c.label << " after " << i;
    }
    const std::string list = List(registry);
    EXPECT_EQ(list.size(), registry.ListBytes()) << c.label;
    EXPECT_LE(list.size(), kMaxDeviceListBytes) << c.label;
    const std::size_t held = registry.Size();
    if (held < kMax) {
      // Fewer than kMax devices means the byte bound did the evicting. One more object and its
      // comma must then no longer fit, or a device was dropped too early.
      EXPECT_GT(list.size() + objectBytes + 1, kMaxDeviceListBytes) << c.label;
    }
    // Exactly the last `held` stored.
    const auto devices = registry.Copy();
    // Each store had a new id and a later time, so the devices held must be the last ones stored.
    // With 3 held these would be 4997 to 4999.
    for (std::size_t i = kStores - held; i < kStores; ++i) {
      const std::string text(c.textBytes, c.fill);
      EXPECT_EQ(devices.count(Id(i) + text.substr(std::min(Id(i).size(), text.size()))), 1u) << c.label << ": device " << i;
    }
    EXPECT_GT(held, 0u) << c.label;
  }
}

#include "http/tls_ticket_keys.h"

#include <cstring>

#include <gtest/gtest.h>

namespace {

using SKey = CTicketKeyRing::SKey;
constexpr std::time_t kStart = 1'700'000'000, kPeriod = CTicketKeyRing::kRotateSeconds;

SKey CurrentAt(CTicketKeyRing& ring, std::time_t now) {
  SKey key{};
  EXPECT_TRUE(ring.Current(now, &key));
  return key;
}

int Found(CTicketKeyRing& ring, const SKey& sealedWith, std::time_t now) {
  SKey key{};
  const int found = ring.Find(sealedWith.name, now, &key);
  if (found) {
    EXPECT_EQ(std::memcmp(key.aes, sealedWith.aes, sizeof key.aes), 0);
  }
  return found;
}

// A ticket opens with its own key while that key is current (1), renews
// for one period after the rotation (2), and is unknown after that (0).
TEST(TicketKeyRing, RotatesEveryPeriodAndAcceptsTheKeyBefore) {
  CTicketKeyRing ring;
  const SKey first = CurrentAt(ring, kStart);
  const struct {
    std::time_t at;
    int found;
  } cases[] = {{kStart + 1, 1}, {kStart + kPeriod - 1, 1}, {kStart + kPeriod, 2}, {kStart + 2 * kPeriod - 1, 2},
               {kStart + 2 * kPeriod, 0}};
  for (const auto& c : cases) EXPECT_EQ(Found(ring, first, c.at), c.found) << c.at - kStart;
  // The rotations happened on the periods' edges, whenever the ring was asked.
  const SKey third = CurrentAt(ring, kStart + 2 * kPeriod + 5);
  EXPECT_NE(std::memcmp(third.name, first.name, sizeof first.name), 0);
  EXPECT_EQ(Found(ring, third, kStart + 3 * kPeriod - 1), 1);
}

TEST(TicketKeyRing, AnIdleRingKeepsNoStaleKey) {
  CTicketKeyRing ring;
  const SKey first = CurrentAt(ring, kStart);
  // Asked first a whole two periods later: both keys are new.
  const SKey later = CurrentAt(ring, kStart + 5 * kPeriod);
  EXPECT_EQ(Found(ring, first, kStart + 5 * kPeriod), 0);
  EXPECT_EQ(Found(ring, later, kStart + 5 * kPeriod), 1);
  SKey unknown{};
  EXPECT_EQ(Found(ring, unknown, kStart + 5 * kPeriod), 0);
}

}  // namespace

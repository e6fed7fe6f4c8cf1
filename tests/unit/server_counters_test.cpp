#include "http/server_counters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

// A bucket holds what took at most its bound: a time on a bound is in it,
// a nanosecond more is in the next one.
TEST(ServerCounters, LatencyBucketsHoldTheirUpperBound) {
  const std::pair<std::uint64_t, int> table[] = {
      {0, 0},           {100'000, 0},         {100'001, 1},         {250'000, 1},
      {999'999, 3},     {1'000'000, 3},       {1'000'001, 4},       {10'000'000'000, 15},
      {10'000'000'001, 16}, {UINT64_MAX / 2, 16},
  };
  for (const auto& [ns, bucket] : table) {
    CServerCounters counters;
    counters.ObserveLatency(ns);
    const SServerFigures f = ReadFigures(counters);
    for (int i = 0; i < kLatencyBucketCount; ++i) EXPECT_EQ(f.buckets[i], i >= bucket ? 1u : 0u) << ns << " " << i;
    EXPECT_EQ(f.latencyCount, 1u);
    EXPECT_EQ(f.latencySumNs, ns);
  }
}

TEST(ServerCounters, ResponsesByClassAndTheBoundTexts) {
  CServerCounters counters;
  for (int status : {100, 101, 199, 200, 204, 301, 400, 408, 431, 499, 500, 505, 599}) counters.AddResponse(status);
  const SServerFigures f = ReadFigures(counters);
  EXPECT_EQ(f.values[kCountResponses1xx], 3u);
  EXPECT_EQ(f.values[kCountResponses2xx], 2u);
  EXPECT_EQ(f.values[kCountResponses3xx], 1u);
  EXPECT_EQ(f.values[kCountResponses4xx], 4u);
  EXPECT_EQ(f.values[kCountResponses5xx], 3u);
  // The texts scripts and the JSON text show are the bounds the buckets use.
  for (int i = 0; i < kLatencyBoundCount; ++i)
    EXPECT_EQ(std::uint64_t(std::stod(kLatencyBoundTexts[i]) * 1e9 + 0.5), kLatencyBoundsNs[i]) << i;
}

}  // namespace

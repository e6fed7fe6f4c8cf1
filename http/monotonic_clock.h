// The engine's clock: milliseconds for its timers, nanoseconds for latencies.
#pragma once

#include <cstdint>
#include <ctime>

// The fine clock, not the coarse one: a coarse stamp lags by up to a
// scheduler tick, which could close a connection a few milliseconds before
// it has been silent for the full timeout. Through the vDSO it costs tens
// of nanoseconds, once per pass.
inline long NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The same clock in nanoseconds, for what lasts well under a millisecond
// (the time a handler takes to answer).
inline std::uint64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

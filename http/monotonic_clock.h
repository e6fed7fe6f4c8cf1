// The engine's clocks: milliseconds for its timeouts, wall seconds for its Date.
#pragma once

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

// The coarse clock will do for a date of whole seconds: it costs less and
// lags by a tick at most.
inline std::time_t WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

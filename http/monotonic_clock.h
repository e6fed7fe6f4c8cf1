// The engine's clock, in milliseconds.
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

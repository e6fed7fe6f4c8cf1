// A thin owner of one epoll instance, and the clocks the engine's passes are
// timed by: milliseconds for its timers and timeouts, nanoseconds for
// latencies, wall seconds for its Date.
#pragma once

#include <cstdint>
#include <ctime>
#include <sys/epoll.h>

class CEventLoop {
 public:
  CEventLoop() = default;
  ~CEventLoop();
  CEventLoop(const CEventLoop&) = delete;
  CEventLoop& operator=(const CEventLoop&) = delete;

  bool Open();
  // events is a mask of EPOLLIN / EPOLLOUT (EPOLLEXCLUSIVE too, for Add only);
  // ptr comes back with each event.
  bool Add(int fd, unsigned events, void* ptr);
  bool Modify(int fd, unsigned events, void* ptr);
  // Needed before closing a duplicated descriptor: the registration lives
  // as long as any descriptor of the same socket does.
  void Remove(int fd);
  // Waits at most timeoutMs; returns the number of events (0 on timeout or error).
  int Wait(epoll_event* events, int max, int timeoutMs);

 private:
  int m_fd = -1;
};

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

// The coarse clock will do for a date of whole seconds: it costs less and
// lags by a tick at most.
inline std::time_t WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  return ts.tv_sec;
}

// A thin owner of one epoll instance.
#pragma once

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

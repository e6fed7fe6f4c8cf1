/*
 * Owns an epoll descriptor from Open to destruction; a wait that fails or is interrupted looks to
 * the caller like a pass without events.
 */
#include "http/event_loop.h"

#include <cerrno>
#include <unistd.h>

#include "http/socket_calls.h"

CEventLoop::~CEventLoop() {
  if (m_fd >= 0) close(m_fd);
}

bool CEventLoop::Open() {
  // A repeated call keeps the open instance and its registrations.
  if (m_fd < 0) m_fd = epoll_create1(EPOLL_CLOEXEC);
  return m_fd >= 0;
}

bool CEventLoop::Add(int fd, unsigned events, void* ptr) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = ptr;
  return epoll_ctl(m_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
}

bool CEventLoop::Modify(int fd, unsigned events, void* ptr) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = ptr;
  // MOD replaces mask and pointer together, so ptr is needed even when only the mask changes.
  return epoll_ctl(m_fd, EPOLL_CTL_MOD, fd, &ev) == 0;
}

void CEventLoop::Remove(int fd) {
  epoll_event ev{};
  epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, &ev);
}

int CEventLoop::Wait(epoll_event* events, int max, int timeoutMs) {
  if (m_fd < 0) return 0;
  const int n = WaitForEvents(m_fd, events, max, timeoutMs);
  return n < 0 ? 0 : n;
}

// The calls every request makes, taken straight to the kernel. glibc's
// recv, sendmsg and epoll_wait are cancellation points: around each it
// marks the thread cancellable and back, which costs as much as the rest of
// the call's user side. No thread of this process is ever cancelled.
//
// Sanitized builds keep glibc's calls: ThreadSanitizer orders memory by
// what passes through a descriptor, and AddressSanitizer checks the buffers
// a call fills, only through the calls it intercepts.
#pragma once

#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QXHOST_SANITIZED_CALLS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QXHOST_SANITIZED_CALLS 1
#endif

inline ssize_t ReceiveFrom(int fd, void* buffer, std::size_t size) {
#ifdef QXHOST_SANITIZED_CALLS
  return recv(fd, buffer, size, 0);
#else
  return syscall(SYS_recvfrom, fd, buffer, size, 0, nullptr, nullptr);
#endif
}

// One piece goes out with send, which the kernel takes with less work than
// a one-piece sendmsg; more go out gathered.
inline ssize_t SendPieces(int fd, const iovec* pieces, int count) {
  if (count == 1) {
#ifdef QXHOST_SANITIZED_CALLS
    return send(fd, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL);
#else
    return syscall(SYS_sendto, fd, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL, nullptr, 0);
#endif
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = std::size_t(count);
#ifdef QXHOST_SANITIZED_CALLS
  return sendmsg(fd, &message, MSG_NOSIGNAL);
#else
  return syscall(SYS_sendmsg, fd, &message, MSG_NOSIGNAL);
#endif
}

inline int WaitForEvents(int epollFd, epoll_event* events, int max, int timeoutMs) {
#ifdef QXHOST_SANITIZED_CALLS
  return epoll_wait(epollFd, events, max, timeoutMs);
#else
  // epoll_pwait with no mask is epoll_wait, and exists on every architecture.
  return int(syscall(SYS_epoll_pwait, epollFd, events, max, timeoutMs, nullptr, 8));
#endif
}

// The calls every request and every connection makes, taken straight to
// the kernel. glibc's recv, sendmsg, epoll_wait, accept4 and close are
// cancellation points: around each it marks the thread cancellable and
// back, which costs as much as the rest of the call's user side. No thread
// of this process is ever cancelled.
//
// Sanitized builds keep glibc's calls: ThreadSanitizer orders memory by
// what passes through a descriptor, and AddressSanitizer checks the buffers
// a call fills, only through the calls it intercepts.
#pragma once

#include <cerrno>
#include <netinet/in.h>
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

#ifndef QXHOST_SANITIZED_CALLS
// The kernel's own calling sequence, where it is known: glibc's syscall()
// moves every argument one register over first. The kernel answers -errno.
inline long KernelCall(long number, long a1, long a2, long a3, long a4 = 0, long a5 = 0, long a6 = 0) {
#if defined(__x86_64__)
  register long r10 asm("r10") = a4;
  register long r8 asm("r8") = a5;
  register long r9 asm("r9") = a6;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a1), "S"(a2), "d"(a3), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  if (result < 0 && result > -4096) {
    errno = int(-result);
    return -1;
  }
  return result;
#else
  return syscall(number, a1, a2, a3, a4, a5, a6);
#endif
}
#endif

inline ssize_t ReceiveFrom(int fd, void* buffer, std::size_t size) {
#ifdef QXHOST_SANITIZED_CALLS
  return recv(fd, buffer, size, 0);
#else
  return KernelCall(SYS_recvfrom, fd, long(buffer), long(size), 0, 0, 0);
#endif
}

// One piece goes out with send, which the kernel takes with less work than
// a one-piece sendmsg; more go out gathered.
inline ssize_t SendPieces(int fd, const iovec* pieces, int count) {
  if (count == 1) {
#ifdef QXHOST_SANITIZED_CALLS
    return send(fd, pieces[0].iov_base, pieces[0].iov_len, MSG_NOSIGNAL);
#else
    return KernelCall(SYS_sendto, fd, long(pieces[0].iov_base), long(pieces[0].iov_len), MSG_NOSIGNAL, 0, 0);
#endif
  }
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(pieces);
  message.msg_iovlen = std::size_t(count);
#ifdef QXHOST_SANITIZED_CALLS
  return sendmsg(fd, &message, MSG_NOSIGNAL);
#else
  return KernelCall(SYS_sendmsg, fd, long(&message), MSG_NOSIGNAL);
#endif
}

inline int AcceptConnection(int listenFd, sockaddr_in* address) {
  socklen_t length = sizeof *address;
#ifdef QXHOST_SANITIZED_CALLS
  return accept4(listenFd, reinterpret_cast<sockaddr*>(address), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
#else
  return int(KernelCall(SYS_accept4, listenFd, long(address), long(&length), SOCK_NONBLOCK | SOCK_CLOEXEC));
#endif
}
inline void CloseConnection(int fd) {
#ifdef QXHOST_SANITIZED_CALLS
  close(fd);
#else
  KernelCall(SYS_close, fd, 0, 0);
#endif
}
inline int WaitForEvents(int epollFd, epoll_event* events, int max, int timeoutMs) {
#ifdef QXHOST_SANITIZED_CALLS
  return epoll_wait(epollFd, events, max, timeoutMs);
#else
  // epoll_pwait with no mask is epoll_wait, and exists on every architecture.
  return int(KernelCall(SYS_epoll_pwait, epollFd, long(events), max, timeoutMs, 0, 8));
#endif
}

#include "discovery/listener_socket.h"

#include <sys/socket.h>

void CListenerSocket::Close() {
  if (m_closed.exchange(true, std::memory_order_acq_rel)) return;
  // Fails with ENOTCONN on an unconnected UDP socket, yet still sets the
  // shutdown flags and wakes every waiter; the error says nothing useful.
  if (m_socket.is_open()) ::shutdown(m_socket.native_handle(), SHUT_RDWR);
}

void CListenerSocket::MarkThreadEnded() {
  m_threadEnded.store(true, std::memory_order_release);
  m_threadEnded.notify_all();
}

void CListenerSocket::WaitThreadEnded() const { m_threadEnded.wait(false, std::memory_order_acquire); }

#include "discovery/listener_socket.h"

#include <sys/socket.h>

namespace {

struct CloseOnRelease {
  std::shared_ptr<ListenerSocket> m_listener;

  void operator()(boost::asio::ip::udp::socket*) {
    // Let go of the object here rather than with the control block: if the
    // thread has ended already this closes the descriptor now.
    std::shared_ptr<ListenerSocket> listener = std::move(m_listener);
    if (listener) listener->Close();
  }
};

}  // namespace

ListenerSocket::ListenerSocket(std::shared_ptr<boost::asio::io_context> io)
    : m_io(std::move(io)), m_socket(*m_io) {}

void ListenerSocket::Close() {
  if (m_closed.exchange(true, std::memory_order_acq_rel)) return;
  // Fails with ENOTCONN on an unconnected UDP socket, yet still sets the
  // shutdown flags and wakes every waiter; the error says nothing useful.
  if (m_socket.is_open()) ::shutdown(m_socket.native_handle(), SHUT_RDWR);
}

void ListenerSocket::MarkThreadEnded() {
  m_threadEnded.store(true, std::memory_order_release);
  m_threadEnded.notify_all();
}

void ListenerSocket::WaitThreadEnded() const { m_threadEnded.wait(false, std::memory_order_acquire); }

std::shared_ptr<boost::asio::ip::udp::socket> MakeClosingReference(std::shared_ptr<ListenerSocket> listener) {
  boost::asio::ip::udp::socket* socket = &listener->m_socket;
  return std::shared_ptr<boost::asio::ip::udp::socket>(socket, CloseOnRelease{std::move(listener)});
}

std::shared_ptr<ListenerSocket> ListenerOf(const std::shared_ptr<boost::asio::ip::udp::socket>& socket) {
  CloseOnRelease* action = std::get_deleter<CloseOnRelease>(socket);
  return action ? action->m_listener : nullptr;
}

// A listener socket, shared by its thread and the finder's record of it.
//
// Letting go of the record closes the socket: that shuts it down, which wakes
// a receive blocked on it at once (on Linux a plain close() does not) and
// makes every later receive return at once. The descriptor itself is released
// only when the thread lets go too, so the thread can never receive on a
// descriptor number that a newer socket has been given.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

class CListenerSocket {
 public:
  // Marks the socket closed and shuts it down; safe from any thread, and more than once.
  void Close();
  bool IsClosed() const { return m_closed.load(std::memory_order_acquire); }

  // The listener thread's last step; whoever must outlive the thread waits for it.
  void MarkThreadEnded();
  bool ThreadEnded() const { return m_threadEnded.load(std::memory_order_acquire); }
  void WaitThreadEnded() const;

  boost::asio::io_context m_io;  // declared first: outlives the socket
  boost::asio::ip::udp::socket m_socket{m_io};

 private:
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_threadEnded{false};
};

// One listener of the current scan: its socket and the address and port that
// its hellos name. Move-only; the last record of a socket closes it as it goes.
class CListenerRecord {
 public:
  CListenerRecord(std::shared_ptr<CListenerSocket> socket, const boost::asio::ip::udp::endpoint& at)
      : m_socket(std::move(socket)), m_at(at) {}
  ~CListenerRecord() {
    if (m_socket) m_socket->Close();
  }
  CListenerRecord(CListenerRecord&& other) noexcept = default;
  CListenerRecord& operator=(CListenerRecord&& other) noexcept {
    if (m_socket && m_socket != other.m_socket) m_socket->Close();
    m_socket = std::move(other.m_socket);
    m_at = other.m_at;
    return *this;
  }

  const std::shared_ptr<CListenerSocket>& Socket() const { return m_socket; }
  const boost::asio::ip::udp::endpoint& At() const { return m_at; }

 private:
  std::shared_ptr<CListenerSocket> m_socket;  // empty once moved from
  boost::asio::ip::udp::endpoint m_at;
};

// A listener socket together with what its thread needs after the close.
//
// The finder's lists hold the socket through a reference whose release
// action closes it; the listener thread holds the whole object. Closing shuts
// the socket down, which wakes a receive blocked on it at once (on Linux a
// plain close() does not) and makes every later receive return at once. The
// descriptor itself is released only when the last holder lets go, so the
// thread can never receive on a descriptor number that a newer socket has
// been given.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

struct ListenerSocket {
  explicit ListenerSocket(std::shared_ptr<boost::asio::io_context> io);

  // Marks the socket closed and shuts it down; safe from any thread, and more than once.
  void Close();
  bool IsClosed() const { return m_closed.load(std::memory_order_acquire); }

  // The listener thread's last step; whoever must outlive the thread waits for it.
  void MarkThreadEnded();
  bool ThreadEnded() const { return m_threadEnded.load(std::memory_order_acquire); }
  void WaitThreadEnded() const;

  std::shared_ptr<boost::asio::io_context> m_io;  // declared first: outlives the socket
  boost::asio::ip::udp::socket m_socket;
  std::atomic<bool> m_closed{false};
  std::atomic<bool> m_threadEnded{false};
};

// The finder's reference to a listener socket; releasing the last copy closes it.
std::shared_ptr<boost::asio::ip::udp::socket> MakeClosingReference(std::shared_ptr<ListenerSocket> listener);

// The listener behind a reference made by MakeClosingReference.
std::shared_ptr<ListenerSocket> ListenerOf(const std::shared_ptr<boost::asio::ip::udp::socket>& socket);

// The finder's one sending operation: a datagram to 255.255.255.255.
#include <mutex>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

#include "discovery/device_finder.h"
#include "discovery/random_port.h"

bool CQXDeviceFinder::SayHello(const std::string& ip, std::int32_t port, const std::string& message) {
  return BroadcastHello(ip, port, message, false) != HelloOutcome::kFailed;
}

CQXDeviceFinder::HelloOutcome CQXDeviceFinder::BroadcastHello(const std::string& ip, std::int32_t port,
                                                              const std::string& message, bool lockHeld) {
  boost::asio::io_context service;
  const Udp::endpoint destination(boost::asio::ip::address_v4::broadcast(),
                                  static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu));
  Udp::socket socket(service);  // closes itself on every way out
  boost::system::error_code error;
  socket.open(Udp::v4(), error);
  if (error) return HelloOutcome::kFailed;

  for (int failed = 0;; ++failed) {
    const Udp::endpoint local(boost::asio::ip::address_v4::any(), DrawRandomPort());
    // The text is only checked; the socket is bound to the wildcard address.
    boost::asio::ip::make_address(ip, error);
    if (error) throw CAddressError(ip);
    if (!m_bind(socket, local)) break;
    if (failed == kHelloBindGiveUp) {
      // Binds keep failing: leave this hello and make the next sweep rescan.
      if (lockHeld) {
        m_rescanCounter += kHelloBindGiveUp;
      } else {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rescanCounter += kHelloBindGiveUp;
      }
      socket.close();  // raises when closing fails
      return HelloOutcome::kGivenUp;
    }
  }

  socket.set_option(boost::asio::socket_base::broadcast(true), error);
  if (error) return HelloOutcome::kFailed;
  socket.send_to(boost::asio::buffer(message), destination, 0, error);
  if (error) return HelloOutcome::kFailed;
  socket.close(error);
  return error ? HelloOutcome::kFailed : HelloOutcome::kSent;
}

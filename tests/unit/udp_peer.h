// A plain UDP socket for tests: the other end of the finder's datagrams.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

// Owns one IPv4 datagram socket from construction to destruction; copying is deleted so that the
// descriptor is closed once. With port 0 the system picks a free port, which Port() reads back for
// the other side to send to.
class CUdpPeer {
 public:
  explicit CUdpPeer(unsigned short port = 0, const char* ip = "0.0.0.0") {
    m_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (m_fd < 0) throw std::runtime_error("socket");
    // 4 << 20 asks for 4 MiB, so that a burst sent before the test reads is less likely to be
    // dropped. The kernel may grant less.
    int size = 4 << 20;
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &at.sin_addr);
    // A constructor that throws never runs its destructor, so the descriptor has to be closed here
    // first.
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      ::close(m_fd);
      throw std::runtime_error("bind");
    }
  }
  ~CUdpPeer() { ::close(m_fd); }
  CUdpPeer(const CUdpPeer&) = delete;
  CUdpPeer& operator=(const CUdpPeer&) = delete;

  unsigned short Port() const {
    sockaddr_in at{};
    socklen_t size = sizeof at;
    ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &size);
    return ntohs(at.sin_port);
  }

  // One datagram, or nothing when none comes within timeoutMs.
  std::optional<std::string> Receive(int timeoutMs, boost::asio::ip::udp::endpoint* from = nullptr) {
    pollfd p{m_fd, POLLIN, 0};
    // A timeout gives 0 and an error -1, and both end as nullopt.
    if (::poll(&p, 1, timeoutMs) != 1) return std::nullopt;
    // A UDP payload over IPv4 is at most 65507 bytes, so no datagram is cut short. An empty
    // datagram gives an empty string, not nullopt.
    std::string buffer(70000, '\0');
    sockaddr_in source{};
    socklen_t size = sizeof source;
    const ssize_t n = ::recvfrom(m_fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &size);
    if (n < 0) return std::nullopt;
    if (from)
      *from = boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(ntohl(source.sin_addr.s_addr)),
                                             ntohs(source.sin_port));
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // Every datagram until none has come for quietMs.
  std::vector<std::string> ReceiveAll(int quietMs) {
    // The wait starts anew after each datagram: quietMs limits the gap between two, not the whole
    // time.
    std::vector<std::string> all;
    while (std::optional<std::string> one = Receive(quietMs)) all.push_back(*one);
    return all;
  }

  bool SendTo(const std::string& data, const boost::asio::ip::udp::endpoint& to) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(to.port());
    // to_v4() throws for an IPv6 address, so the endpoint must be IPv4.
    at.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    return ::sendto(m_fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&at), sizeof at) ==
           static_cast<ssize_t>(data.size());
  }

 private:
  int m_fd = -1;
};

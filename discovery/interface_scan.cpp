// Interface scan, listener sockets and their threads.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "discovery/device_finder.h"
#include "discovery/random_port.h"

namespace {

struct FreeInterfaceList {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

void CQXDeviceFinder::ScanLocalIPs() {
  std::vector<CListenerRecord> old = std::move(m_listeners);
  m_listeners.clear();

  ifaddrs* raw = nullptr;
  std::unique_ptr<ifaddrs, FreeInterfaceList> interfaces(getifaddrs(&raw) == 0 ? raw : nullptr);
  for (ifaddrs* entry = interfaces.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[16];
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text);
    std::puts(text);
    try {
      auto socket = std::make_shared<CListenerSocket>();
      const std::uint32_t port = BindRandomPort(socket->m_socket, address);
      boost::system::error_code ignored;  // a smaller queue still works
      socket->m_socket.set_option(boost::asio::socket_base::receive_buffer_size(kListenerReceiveQueue), ignored);
      m_listeners.emplace_back(std::move(socket), Udp::endpoint(address, static_cast<std::uint16_t>(port)));
    } catch (const std::exception&) {
      // This address is skipped; its line is out already.
    }
  }
  interfaces.reset();

  // New sockets were bound while the old ones still held their ports, so no
  // new listener has the port of the one it replaces. Close the old ones now,
  // the last first.
  while (!old.empty()) old.pop_back();
}

std::uint32_t CQXDeviceFinder::BindRandomPort(Udp::socket& socket, const boost::asio::ip::address& address) {
  for (int attempt = 0; attempt < kListenerBindAttempts; ++attempt) {
    const Udp::endpoint at(address, DrawRandomPort());
    socket.open(at.protocol());  // raises when the socket cannot be opened
    if (!m_bind(socket, at)) return at.port();
    socket.close();  // raises when even that fails
  }
  throw std::runtime_error("no free port on this address");
}

void CQXDeviceFinder::StartListeners() {
  std::erase_if(m_threads, [](const std::shared_ptr<CListenerSocket>& listener) { return listener->ThreadEnded(); });
  // Room first: a thread that runs must always be on the list.
  m_threads.reserve(m_threads.size() + m_listeners.size());
  for (const CListenerRecord& record : m_listeners) {
    std::shared_ptr<CListenerSocket> listener = record.Socket();
    // The thread holds the socket object, so the socket and its service stay
    // valid after the close until the thread has seen it.
    std::thread([this, listener] {
      ListenForReplies(*this, *listener);
      listener->MarkThreadEnded();
    }).detach();
    m_threads.push_back(std::move(listener));
  }
}

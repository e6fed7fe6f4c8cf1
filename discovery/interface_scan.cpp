// Interface scan, listener sockets and their threads.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>

#include "discovery/device_finder.h"
#include "discovery/listener_socket.h"
#include "discovery/random_port.h"

namespace {

struct FreeInterfaceList {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

void CQXDeviceFinder::ScanLocalIPs() {
  std::vector<std::shared_ptr<boost::asio::io_context>> oldServices = m_ioServices;
  std::vector<std::shared_ptr<Udp::socket>> oldSockets = m_sockets;
  m_ioServices.clear();
  m_sockets.clear();
  m_localEndpoints.clear();
  m_localPorts.clear();

  ifaddrs* raw = nullptr;
  std::unique_ptr<ifaddrs, FreeInterfaceList> interfaces(getifaddrs(&raw) == 0 ? raw : nullptr);
  for (ifaddrs* entry = interfaces.get(); entry; entry = entry->ifa_next) {
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
    char text[16];
    const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text);
    const Udp::endpoint entryEndpoint(address, 0);
    std::puts(text);
    try {
      auto service = std::make_shared<boost::asio::io_context>();
      std::shared_ptr<Udp::socket> socket = MakeClosingReference(std::make_shared<ListenerSocket>(service));
      const std::uint32_t port = BindRandomPort(*socket, address);
      boost::system::error_code ignored;  // a smaller queue still works
      socket->set_option(boost::asio::socket_base::receive_buffer_size(kListenerReceiveQueue), ignored);
      m_ioServices.push_back(service);
      m_sockets.push_back(socket);
      m_localPorts.push_back(port);
      m_localEndpoints.push_back(entryEndpoint);
    } catch (const std::exception&) {
      // This address is skipped; its line is out already. Keep the lists in step.
      const std::size_t kept = std::min({m_ioServices.size(), m_sockets.size(), m_localPorts.size(), m_localEndpoints.size()});
      m_ioServices.resize(kept);
      m_sockets.resize(kept);
      m_localPorts.resize(kept);
      m_localEndpoints.resize(kept, entryEndpoint);
    }
  }
  interfaces.reset();

  // New sockets were bound while the old ones still held their ports, so no
  // new listener has the port of the one it replaces. Close the old ones now,
  // the last first, then let their services go.
  while (!oldSockets.empty()) oldSockets.pop_back();
  oldServices.clear();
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
  std::erase_if(m_listeners, [](const std::shared_ptr<ListenerSocket>& listener) { return listener->ThreadEnded(); });
  // Room first: a thread that runs must always be on the list.
  m_listeners.reserve(m_listeners.size() + m_sockets.size());
  for (const std::shared_ptr<Udp::socket>& socket : m_sockets) {
    std::shared_ptr<ListenerSocket> listener = ListenerOf(socket);
    if (!listener) continue;
    // The thread holds the listener object, so the socket and its service stay
    // valid after the close until the thread has seen it.
    std::thread([this, listener] {
      ListenForReplies(*this, *listener);
      listener->MarkThreadEnded();
    }).detach();
    m_listeners.push_back(std::move(listener));
  }
}

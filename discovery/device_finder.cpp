#include "discovery/device_finder.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/socket_base.hpp>

#include "discovery/datagrams.h"
#include "discovery/random_port.h"

namespace {

boost::system::error_code BindSocket(CQXDeviceFinder::Udp::socket& socket, const CQXDeviceFinder::Udp::endpoint& at) {
  boost::system::error_code error;
  socket.bind(at, error);
  return error;
}

struct SFreeInterfaceList {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

}  // namespace

// ---- Making and ending ----

CQXDeviceFinder::CQXDeviceFinder(BindStep bind) : m_bind(bind ? std::move(bind) : BindStep(BindSocket)) {
  SeedRandomPorts();
  ScanLocalIPs();
  try {
    StartListeners();
  } catch (...) {
    // The threads already started refer to this finder: end them before it goes.
    StopListeners();
    throw;
  }
}

CQXDeviceFinder::~CQXDeviceFinder() { StopListeners(); }

void CQXDeviceFinder::StopListeners() {
  m_stopping.store(true);
  while (!m_listeners.empty()) m_listeners.pop_back();  // each record closes its socket as it goes
  // The threads hold plain references to this finder until they end.
  for (const std::shared_ptr<CListenerSocket>& listener : m_threads) listener->WaitThreadEnded();
}

// ---- Interface scan, listener sockets and their threads ----

void CQXDeviceFinder::ScanLocalIPs() {
  std::vector<CListenerRecord> old = std::move(m_listeners);
  m_listeners.clear();

  ifaddrs* raw = nullptr;
  std::unique_ptr<ifaddrs, SFreeInterfaceList> interfaces(getifaddrs(&raw) == 0 ? raw : nullptr);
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

// ---- A listener thread: receive replies, store valid ones ----

void CQXDeviceFinder::ListenForReplies(CQXDeviceFinder& finder, CListenerSocket& listener) {
  // Nothing may leave a thread body.
  try {
    // One byte more than a receive can fill, for the NUL after the bytes.
    std::vector<char> buffer(kReceiveBufferSize + 1);
    Udp::endpoint sender;
    std::string localIp;  // the socket's bound address never changes: asked for once
    // Once Close() has run a receive returns at once, so this test ends the thread promptly.
    while (!listener.IsClosed() && listener.m_socket.is_open()) {
      boost::system::error_code error;
      std::size_t size = listener.m_socket.receive_from(boost::asio::buffer(buffer.data(), kReceiveBufferSize),
                                                        sender, 0, error);
      if (error) {
        if (error != boost::system::error_code(EMSGSIZE, boost::system::system_category())) return;
        size = 0;
      }
      buffer[size] = '\0';
      try {
        StoreReply(finder, listener, buffer.data(), size, sender, localIp);
      } catch (const std::exception&) {
        // An invalid datagram is dropped without a word.
        finder.m_rejected.fetch_add(1, std::memory_order_relaxed);
      }
    }
  } catch (...) {
  }
}

void CQXDeviceFinder::StoreReply(CQXDeviceFinder& finder, CListenerSocket& listener, const char* bytes,
                                 std::size_t size, const Udp::endpoint& sender, std::string& localIp) {
  std::optional<SDeviceInfo> reply = ReadReply(DatagramText(bytes, size));
  if (!reply) {
    finder.m_rejected.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // A socket closed meanwhile has no local address to report.
  if (listener.IsClosed()) return;
  if (localIp.empty()) localIp = listener.m_socket.local_endpoint().address().to_string();
  reply->local_ip = localIp;
  // Listener sockets are IPv4, and so is every sender they hear.
  reply->remote_ip = sender.address().is_v4() ? FormatHostOrderIPv4(sender.address().to_v4().to_uint())
                                              : sender.address().to_string();
  finder.Store(std::move(*reply));
}

void CQXDeviceFinder::Store(SDeviceInfo&& device) {
  // Made before the lock is taken and freed after it, with whatever it
  // replaced, evicted or expired: under the lock there is a lookup, a few
  // links, and a look at the oldest devices.
  CDeviceRegistry::CPending pending(std::move(device));
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registry.Store(pending, CDeviceRegistry::Clock::now());
}

// ---- The hello sender: a datagram to 255.255.255.255 ----

EHelloResult CQXDeviceFinder::SayHello(const std::string& ip, std::int32_t port, const std::string& message) {
  return BroadcastHello(ip, port, message, false);
}

EHelloResult CQXDeviceFinder::BroadcastHello(const std::string& ip, std::int32_t port, const std::string& message,
                                            bool lockHeld) {
  boost::asio::io_context service;
  const Udp::endpoint destination(boost::asio::ip::address_v4::broadcast(),
                                  static_cast<std::uint16_t>(static_cast<std::uint32_t>(port) & 0xFFFFu));
  Udp::socket socket(service);  // closes itself on every way out
  boost::system::error_code error;
  socket.open(Udp::v4(), error);
  if (error) return EHelloResult::kFailed;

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
      return EHelloResult::kGivenUp;
    }
  }

  socket.set_option(boost::asio::socket_base::broadcast(true), error);
  if (error) return EHelloResult::kFailed;
  socket.send_to(boost::asio::buffer(message), destination, 0, error);
  if (error) return EHelloResult::kFailed;
  socket.close(error);
  return error ? EHelloResult::kFailed : EHelloResult::kSent;
}

// ---- One discovery sweep: a hello per listener socket to one broadcast port ----

bool CQXDeviceFinder::CanEveryoneHearMe(std::int32_t port) {
  if (m_stopping.load()) return false;
  std::lock_guard<std::mutex> lock(m_mutex);

  if (m_rescanCounter < kRescanThreshold) {
    m_rescanCounter += kRescanStep;
  } else {
    m_rescanCounter = 0;
    try {
      ScanLocalIPs();
      StartListeners();
    } catch (const std::exception&) {
      // Hellos go out for whatever listeners the scan left.
    }
  }

  try {
    for (const CListenerRecord& listener : m_listeners) {
      const std::string ip = listener.At().address().to_string();
      const std::string hello = MakeHelloText(ip, listener.At().port());
      // A hello fails only when the system refuses a socket, an option or the
      // send; a few quick tries, then the next position, so the lock is not
      // held for long. A given-up hello is not tried again.
      for (int call = 0; call < kHelloCallsPerPosition; ++call)
        if (BroadcastHello(ip, port, hello, true) != EHelloResult::kFailed) break;
    }
  } catch (const std::exception&) {
    // The remaining positions get no hello.
  }
  return true;
}

// ---- Reading the registry ----

void CQXDeviceFinder::SetDeviceTtl(std::chrono::steady_clock::duration ttl) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registry.SetTimeToLive(ttl);
}

SDiscoveryFigures CQXDeviceFinder::Figures() {
  SDiscoveryFigures figures;
  figures.repliesRejected = m_rejected.load(std::memory_order_relaxed);
  CDeviceRegistry::CDropped expired;  // freed after the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registry.Expire(CDeviceRegistry::Clock::now(), expired);
  figures.devices = m_registry.Size();
  figures.repliesStored = m_registry.Stores();
  figures.evicted = m_registry.Evictions();
  figures.expired = m_registry.Expiries();
  return figures;
}

std::map<std::string, SDeviceInfo> CQXDeviceFinder::GetDevices() {
  CDeviceRegistry::CDropped expired;  // freed after the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  m_registry.Expire(CDeviceRegistry::Clock::now(), expired);
  return m_registry.Copy();
}

// Under the lock the registry is only copied, into one packed snapshot taken
// at one moment, so the list stays consistent; the text is written after the
// lock is let go, so listeners do not wait for it.
CDeviceSnapshot CQXDeviceFinder::GetSnapshot() {
  CDeviceSnapshot snapshot;
  CDeviceRegistry::CDropped expired;  // declared before the lock: freed after it
  std::lock_guard<std::mutex> lock(m_mutex);
  const CDeviceRegistry::Clock::time_point now = CDeviceRegistry::Clock::now();
  m_registry.Expire(now, expired);
  std::size_t bytes = 0;
  m_registry.VisitInIdOrder([&bytes](const SDeviceInfo& device, auto) { bytes += SnapshotBytes(device); });
  snapshot.Reserve(m_registry.Size(), bytes);
  m_registry.VisitInIdOrder(
      [&snapshot, now](const SDeviceInfo& device, CDeviceRegistry::Clock::time_point heard) {
        snapshot.Add(device, now - heard);
      });
  return snapshot;
}

std::string CQXDeviceFinder::GetDevicesJSON() { return WriteDeviceList(GetSnapshot()); }

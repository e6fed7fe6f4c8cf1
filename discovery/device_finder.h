// The device finder: listener sockets, their threads, the hello sender, the
// discovery sweep and the device registry, guarded by one lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/device_info.h"

struct ListenerSocket;

// Raised by SayHello when its address text is not an IP address.
class CAddressError : public std::invalid_argument {
 public:
  explicit CAddressError(const std::string& text) : std::invalid_argument(text) {}
};

class CQXDeviceFinder {
 public:
  using Udp = boost::asio::ip::udp;
  // How a socket is bound; tests replace it to make binds fail.
  using BindStep = std::function<boost::system::error_code(Udp::socket&, const Udp::endpoint&)>;

  // Tries for a listener port on one address before the address is skipped.
  static constexpr int kListenerBindAttempts = 100;
  // A hello is given up when its 102nd bind fails; this much goes onto the
  // rescan counter then, so the next sweep scans the addresses again.
  static constexpr int kHelloBindGiveUp = 101;
  // SayHello calls for one sweep position before the sweep moves on to the next.
  static constexpr int kHelloCallsPerPosition = 3;
  // A sweep rescans when the counter has reached this, else adds kRescanStep.
  static constexpr std::uint32_t kRescanThreshold = 100;
  static constexpr std::uint32_t kRescanStep = 10;
  static constexpr std::size_t kReceiveBufferSize = 102400;
  // Receive queue asked for on each listener socket (the kernel caps it at
  // net.core.rmem_max). Replies queue up while a sweep holds the lock and
  // whenever a listener thread is held up; the default queue holds only a
  // couple of hundred small datagrams.
  static constexpr int kListenerReceiveQueue = 4 << 20;

  CQXDeviceFinder();
  // The process never destroys its finder. A finder that is destroyed closes
  // its sockets and waits for every listener thread to end; no other thread
  // may be inside one of its operations then.
  ~CQXDeviceFinder();
  CQXDeviceFinder(const CQXDeviceFinder&) = delete;
  CQXDeviceFinder& operator=(const CQXDeviceFinder&) = delete;

  std::map<std::string, DeviceInfo> GetDevices();
  void ScanLocalIPs();
  std::uint32_t BindRandomPort(Udp::socket& socket, const boost::asio::ip::address& address);
  void StartListeners();
  static void ListenForReplies(CQXDeviceFinder& finder, ListenerSocket& listener);
  bool SayHello(const std::string& ip, std::int32_t port, const std::string& message);
  bool CanEveryoneHearMe(std::int32_t port);
  std::string GetDevicesJSON();

 private:
  friend class CQXDeviceFinderProbe;  // tests and benchmarks look inside

  // SayHello's body; lockHeld tells it that the calling sweep holds m_mutex.
  bool SendDatagram(const std::string& ip, std::int32_t port, const std::string& message, bool lockHeld);
  // Sets m_stopping, closes every listener socket, waits for their threads.
  void StopListeners();
  static void StoreReply(CQXDeviceFinder& finder, ListenerSocket& listener, const char* bytes, std::size_t size,
                         const Udp::endpoint& sender, std::string& localIp);

  std::map<std::string, DeviceInfo> m_devices;
  std::mutex m_mutex;
  std::vector<std::shared_ptr<boost::asio::io_context>> m_ioServices;
  std::vector<std::shared_ptr<Udp::socket>> m_sockets;
  std::vector<Udp::endpoint> m_localEndpoints;
  std::vector<std::uint32_t> m_localPorts;
  std::uint32_t m_rescanCounter = 0;
  std::atomic<bool> m_stopping{false};
  // Every listener whose thread may still run, so that destruction can wait
  // for them; pruned when listeners start. Touched only where the four lists are.
  std::vector<std::shared_ptr<ListenerSocket>> m_listeners;
  BindStep m_bind;
};

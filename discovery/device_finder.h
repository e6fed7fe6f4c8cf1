// The device finder: listener sockets, their threads, the hello sender, the
// discovery sweep and the device registry, guarded by one lock.
//
// Its operations live in files of their own: interface_scan.cpp (addresses,
// listener sockets and threads), reply_listener.cpp, hello_sender.cpp,
// discovery_sweep.cpp and device_list.cpp.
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
#include "discovery/device_registry.h"
#include "discovery/listener_socket.h"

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
  static void ListenForReplies(CQXDeviceFinder& finder, CListenerSocket& listener);
  // True when the hello went out, and also when it was given up after its
  // binds kept failing (the next sweep then rescans); false when the system
  // refused a socket, an option or the send.
  bool SayHello(const std::string& ip, std::int32_t port, const std::string& message);
  bool CanEveryoneHearMe(std::int32_t port);
  std::string GetDevicesJSON();

 private:
  friend class CQXDeviceFinderProbe;  // tests and benchmarks look inside

  enum class HelloOutcome { kSent, kGivenUp, kFailed };
  // SayHello's body; lockHeld tells it that the calling sweep holds m_mutex.
  HelloOutcome BroadcastHello(const std::string& ip, std::int32_t port, const std::string& message, bool lockHeld);
  // Sets m_stopping, closes every listener socket, waits for their threads.
  void StopListeners();
  static void StoreReply(CQXDeviceFinder& finder, CListenerSocket& listener, const char* bytes, std::size_t size,
                         const Udp::endpoint& sender, std::string& localIp);

  std::mutex m_mutex;
  CDeviceRegistry m_registry;
  // The listeners of the last scan, in address order; a sweep sends one hello per record.
  std::vector<CListenerRecord> m_listeners;
  // Every listener socket whose thread may still run, those of earlier scans
  // included, so that destruction can wait for them; pruned when listeners start.
  std::vector<std::shared_ptr<CListenerSocket>> m_threads;
  std::uint32_t m_rescanCounter = 0;
  std::atomic<bool> m_stopping{false};
  BindStep m_bind;
};

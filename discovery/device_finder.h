// The device finder: listener sockets, their threads, the hello sender, the
// discovery sweep and the device registry, guarded by one lock. Scripts reach
// it through discovery/finder_face.h; the pure parts it uses (datagrams, JSON
// members, the device list text, the registry) are files of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/device_info.h"
#include "discovery/device_list.h"
#include "discovery/device_registry.h"
#include "discovery/finder_face.h"
#include "discovery/listener_socket.h"

class CQXDeviceFinder {
 public:
  using Udp = boost::asio::ip::udp;
  // How a socket is bound; tests give one that makes binds fail.
  using BindStep = std::function<boost::system::error_code(Udp::socket&, const Udp::endpoint&)>;

  // Tries for a listener port on one address before the address is skipped.
  static constexpr int kListenerBindAttempts = 100;
  // A hello is given up when its 102nd bind fails; the next sweep then scans
  // the addresses again.
  static constexpr int kHelloBindGiveUp = 101;
  // SayHello calls for one sweep position before the sweep moves on to the next.
  static constexpr int kHelloCallsPerPosition = 3;
  // Every kSweepsPerRescan-th sweep scans the addresses again first.
  static constexpr int kSweepsPerRescan = 11;
  static constexpr std::size_t kReceiveBufferSize = 102400;
  // Receive queue asked for on each listener socket (the kernel caps it at
  // net.core.rmem_max). Replies queue up while a sweep holds the lock and
  // whenever a listener thread is held up; the default queue holds only a
  // couple of hundred small datagrams.
  static constexpr int kListenerReceiveQueue = 4 << 20;

  // Scans the addresses and starts a listener for each; `bind` (by default a
  // plain bind) binds every socket the finder opens.
  explicit CQXDeviceFinder(BindStep bind = {});
  // The process never destroys its finder. A finder that is destroyed closes
  // its sockets and waits for every listener thread to end; no other thread
  // may be inside one of its operations then.
  ~CQXDeviceFinder();
  CQXDeviceFinder(const CQXDeviceFinder&) = delete;
  CQXDeviceFinder& operator=(const CQXDeviceFinder&) = delete;

  std::map<std::string, SDeviceInfo> GetDevices();
  // The device list text (discovery's contract with scripts; see device_list.h).
  std::string GetDevicesJSON();
  // The devices at one moment, in device list order, with how long each had been silent.
  CDeviceSnapshot GetSnapshot();
  // Devices silent for longer than `ttl` expire; zero turns expiry off.
  void SetDeviceTtl(std::chrono::steady_clock::duration ttl);
  // The registry's figures, read under the lock after expiry.
  SDiscoveryFigures Figures();

  void ScanLocalIPs();
  std::uint32_t BindRandomPort(Udp::socket& socket, const boost::asio::ip::address& address);
  void StartListeners();
  static void ListenForReplies(CQXDeviceFinder& finder, CListenerSocket& listener);
  // Throws CAddressError when `ip` is not an IP address text.
  EHelloResult SayHello(const std::string& ip, std::int32_t port, const std::string& message);
  // False when the finder is being destroyed; a sweep sends what it can.
  bool CanEveryoneHearMe(std::int32_t port);

 private:
  friend class CQXDeviceFinderProbe;  // tests and benchmarks look inside

  // A sweep rescans when the counter has reached kRescanThreshold, else adds
  // kRescanStep; a given-up hello adds kHelloBindGiveUp.
  static constexpr std::uint32_t kRescanThreshold = 100;
  static constexpr std::uint32_t kRescanStep = 10;
  static_assert(kRescanThreshold / kRescanStep + 1 == kSweepsPerRescan);
  static_assert(kHelloBindGiveUp >= kRescanThreshold);

  // SayHello's body; lockHeld tells it that the calling sweep holds m_mutex.
  EHelloResult BroadcastHello(const std::string& ip, std::int32_t port, const std::string& message, bool lockHeld);
  // Sets m_stopping, closes every listener socket, waits for their threads.
  void StopListeners();
  static void StoreReply(CQXDeviceFinder& finder, CListenerSocket& listener, const char* bytes, std::size_t size,
                         const Udp::endpoint& sender, std::string& localIp);
  // Stores the device as heard now; frees what it replaced after the lock.
  void Store(SDeviceInfo&& device);

  std::mutex m_mutex;
  CDeviceRegistry m_registry;
  // The listeners of the last scan, in address order; a sweep sends one hello per record.
  std::vector<CListenerRecord> m_listeners;
  // Every listener socket whose thread may still run, those of earlier scans
  // included, so that destruction can wait for them; pruned when listeners start.
  std::vector<std::shared_ptr<CListenerSocket>> m_threads;
  std::uint32_t m_rescanCounter = 0;
  std::atomic<bool> m_stopping{false};
  // Datagrams no listener could store; counted by every listener thread, outside the lock.
  std::atomic<std::uint64_t> m_rejected{0};
  BindStep m_bind;
};

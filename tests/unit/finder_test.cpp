// The device finder on real sockets. Runs in a namespace of its own with
// loopback and one veth link that carries the default route (netns-lan), so
// the finder listens on 127.0.0.1 and 10.78.0.1 and its broadcasts loop back
// to peers here.
#include "discovery/device_finder.h"

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>

#include <gtest/gtest.h>

#include "discovery/datagrams.h"
#include "tests/unit/finder_probe.h"
#include "tests/unit/udp_peer.h"

namespace {

using Udp = CQXDeviceFinder::Udp;
using Clock = std::chrono::steady_clock;
constexpr unsigned short kBroadcastPort = 9999;

std::string Reply(const std::string& id) { return MakeReplyText({"", "", "", id, "n", "v", 1}); }

template <class Check>
bool WaitFor(Check check, int timeoutMs) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!check()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::vector<std::string> HellosOf(const std::vector<Udp::endpoint>& listeners) {
  std::vector<std::string> hellos;
  for (const Udp::endpoint& at : listeners) hellos.push_back(MakeHelloText(at.address().to_string(), at.port()));
  return hellos;
}

void ExpectNewPorts(const std::vector<Udp::endpoint>& before, const std::vector<Udp::endpoint>& after) {
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(before[i].address(), after[i].address());
    EXPECT_NE(before[i].port(), after[i].port()) << "listener " << i << " kept its port";
  }
}

// Makes binds to the wildcard address (the hello sender's) fail while the
// count of such binds is at most failFirst; listener binds fail with failListeners.
struct BindFaults {
  std::atomic<int> m_wildcardBinds{0};
  std::atomic<int> m_failFirst{0};
  std::atomic<int> m_listenerBinds{0};
  std::atomic<bool> m_failListeners{false};

  CQXDeviceFinder::BindStep Step() {
    return [this](Udp::socket& socket, const Udp::endpoint& at) {
      const bool wildcard = at.address().is_unspecified();
      const int n = wildcard ? ++m_wildcardBinds : ++m_listenerBinds;
      if (wildcard ? n <= m_failFirst.load() : m_failListeners.load())
        return make_error_code(boost::system::errc::address_in_use);
      boost::system::error_code error;
      socket.bind(at, error);
      return error;
    };
  }
};

TEST(Finder, OneListenerWithItsThreadPerAddress) {
  CQXDeviceFinder finder;
  CQXDeviceFinderProbe probe(finder);
  const std::vector<Udp::endpoint> listeners = probe.Listeners();
  ASSERT_EQ(listeners.size(), 2u);
  EXPECT_EQ(listeners[0].address().to_string(), "127.0.0.1");
  EXPECT_EQ(listeners[1].address().to_string(), "10.78.0.1");
  for (const Udp::endpoint& at : listeners) {
    EXPECT_GE(at.port(), 50010);
    EXPECT_LE(at.port(), 65009);
  }
  EXPECT_EQ(probe.Threads().size(), 2u);
  EXPECT_TRUE(finder.GetDevices().empty());
  EXPECT_EQ(finder.GetDevicesJSON(), "\"\"");

  // A valid reply is readable as soon as its listener has stored it, and the
  // listener goes on after datagrams it drops.
  CUdpPeer device(0, "127.0.0.1");
  device.SendTo("", listeners[0]);
  device.SendTo("not json", listeners[0]);
  device.SendTo(std::string(65507, ' ') , listeners[0]);
  device.SendTo(std::string(65507, '['), listeners[0]);  // the largest UDP payload over IPv4
  device.SendTo(MakeReplyText({"", "", "", "long", std::string(kMaxFieldBytes + 1, 'x'), "", 1}), listeners[0]);
  device.SendTo(MakeReplyText({"", "", "", "big", std::string(kMaxFieldBytes, 'x'), "", 1}), listeners[0]);
  device.SendTo(Reply("after"), listeners[1]);
  ASSERT_TRUE(WaitFor([&] { return finder.GetDevices().size() == 2; }, 2000));
  const std::map<std::string, SDeviceInfo> devices = finder.GetDevices();
  EXPECT_EQ(devices.at("big").devname.size(), kMaxFieldBytes);
  EXPECT_EQ(devices.at("big").local_ip, "127.0.0.1");
  EXPECT_EQ(devices.at("after").local_ip, "10.78.0.1");
  EXPECT_EQ(devices.at("after").remote_ip, "127.0.0.1");
}

// The listener ports that a sweep's hellos name, in the order they came.
std::vector<unsigned> HelloPorts(CUdpPeer& peer) {
  std::vector<unsigned> ports;
  for (const std::string& datagram : peer.ReceiveAll(60)) {
    const std::optional<SHello> hello = ReadHello(datagram);
    if (hello) ports.push_back(hello->port);
  }
  return ports;
}

// Sweeps `count` times; returns the sweeps (1 = the first of these) whose
// hellos named other listener ports than the sweep before, the ports of the
// first sweep counting as new when they differ from `before`.
std::vector<int> RescanningSweeps(CQXDeviceFinder& finder, CUdpPeer& peer, int count, std::vector<unsigned>& before) {
  std::vector<int> rescans;
  for (int sweep = 1; sweep <= count; ++sweep) {
    EXPECT_TRUE(finder.CanEveryoneHearMe(kBroadcastPort));
    const std::vector<unsigned> ports = HelloPorts(peer);
    EXPECT_EQ(ports.size(), 2u) << "sweep " << sweep;
    if (ports != before) rescans.push_back(sweep);
    before = ports;
  }
  return rescans;
}

std::vector<unsigned> PortsOf(const std::vector<Udp::endpoint>& listeners) {
  std::vector<unsigned> ports;
  for (const Udp::endpoint& at : listeners) ports.push_back(at.port());
  return ports;
}

}  // namespace

TEST(Sweep, EveryEleventhSweepRescans) {
  CQXDeviceFinder finder;
  CQXDeviceFinderProbe probe(finder);
  CUdpPeer peer(kBroadcastPort);
  std::vector<unsigned> ports = PortsOf(probe.Listeners());
  const std::vector<Udp::endpoint> first = probe.Listeners();
  ASSERT_TRUE(finder.CanEveryoneHearMe(kBroadcastPort));
  EXPECT_EQ(peer.ReceiveAll(100), HellosOf(first));  // the hello names each listener
  EXPECT_EQ(RescanningSweeps(finder, peer, 32, ports), (std::vector<int>{10, 21, 32}));
  // A rescan gives every address a listener on a new port.
  ExpectNewPorts(first, probe.Listeners());

  probe.SetStopping();
  EXPECT_FALSE(finder.CanEveryoneHearMe(kBroadcastPort));
  EXPECT_EQ(peer.ReceiveAll(100).size(), 0u);
}

TEST(HelloSender, GivesUpAfter102FailedBindsAndTheNextSweepRescans) {
  BindFaults faults;
  CQXDeviceFinder finder(faults.Step());
  CUdpPeer peer(kBroadcastPort);
  CUdpPeer other(kBroadcastPort + 1);
  std::vector<unsigned> ports;
  RescanningSweeps(finder, peer, 3, ports);

  faults.m_wildcardBinds = 0;
  faults.m_failFirst = INT_MAX;
  EXPECT_EQ(finder.SayHello("127.0.0.1", kBroadcastPort + 1, "never"), EHelloResult::kGivenUp);
  EXPECT_EQ(faults.m_wildcardBinds, 102);
  EXPECT_FALSE(other.Receive(100));
  faults.m_failFirst = 0;
  EXPECT_EQ(RescanningSweeps(finder, peer, 12, ports), (std::vector<int>{1, 12}));

  // The 102nd attempt still counts: the datagram goes out, and the rescans keep their pace.
  faults.m_wildcardBinds = 0;
  faults.m_failFirst = 101;
  Udp::endpoint from;
  EXPECT_EQ(finder.SayHello("::1", 65536 + kBroadcastPort + 1, std::string("a\0b", 3)), EHelloResult::kSent);
  EXPECT_EQ(faults.m_wildcardBinds, 102);
  EXPECT_EQ(other.Receive(1000, &from), std::string("a\0b", 3));
  EXPECT_GE(from.port(), 50010);
  EXPECT_LE(from.port(), 65009);
  faults.m_failFirst = 0;
  EXPECT_EQ(RescanningSweeps(finder, peer, 11, ports), (std::vector<int>{11}));

  // Larger than a UDP datagram may be: the system refuses the send.
  EXPECT_EQ(finder.SayHello("127.0.0.1", kBroadcastPort + 1, std::string(70000, 'x')), EHelloResult::kFailed);
  EXPECT_THROW(finder.SayHello("1.2.3", kBroadcastPort + 1, "x"), CAddressError);
  EXPECT_THROW(finder.SayHello("", kBroadcastPort + 1, "x"), CAddressError);
  EXPECT_FALSE(other.Receive(100));
}

TEST(Sweep, APositionWhoseBindsAllFailIsSkippedAndTheNextSweepRescans) {
  BindFaults faults;
  CQXDeviceFinder finder(faults.Step());
  CQXDeviceFinderProbe probe(finder);
  CUdpPeer peer(kBroadcastPort);
  const std::vector<Udp::endpoint> before = probe.Listeners();

  faults.m_failFirst = 102;  // all of the first position's attempts: it is given up, not tried again
  ASSERT_TRUE(finder.CanEveryoneHearMe(kBroadcastPort));
  EXPECT_EQ(faults.m_wildcardBinds, 103);
  EXPECT_EQ(peer.ReceiveAll(100), std::vector<std::string>{HellosOf(before)[1]});

  ASSERT_TRUE(finder.CanEveryoneHearMe(kBroadcastPort));
  ExpectNewPorts(before, probe.Listeners());
  EXPECT_EQ(peer.ReceiveAll(100), HellosOf(probe.Listeners()));
}

TEST(ListenerSockets, BindAttemptsAreBoundedAndTheAddressSkipped) {
  BindFaults faults;
  CQXDeviceFinder finder(faults.Step());
  CQXDeviceFinderProbe probe(finder);
  const auto old = probe.Threads();
  faults.m_listenerBinds = 0;
  faults.m_failListeners = true;
  probe.Rescan();
  EXPECT_EQ(faults.m_listenerBinds, 2 * CQXDeviceFinder::kListenerBindAttempts);
  EXPECT_EQ(probe.Listeners().size(), 0u);
  for (const auto& listener : old) EXPECT_TRUE(WaitFor([&] { return listener->ThreadEnded(); }, 1000));
  EXPECT_TRUE(finder.CanEveryoneHearMe(kBroadcastPort));  // nothing to say, still a sweep

  faults.m_failListeners = false;
  probe.Rescan();
  EXPECT_EQ(probe.Listeners().size(), 2u);
}

// A rescan closes sockets while replies pour in: each old thread must end
// promptly, and none may go on receiving on a descriptor number that a newer
// socket may have been given.
TEST(ListenerSockets, RescanWhileRepliesArrive) {
  auto finder = std::make_unique<CQXDeviceFinder>();
  CQXDeviceFinderProbe probe(*finder);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    CUdpPeer out(0, "127.0.0.1");
    for (unsigned n = 0; !stop; ++n)
      for (const Udp::endpoint& at : probe.Listeners()) out.SendTo(Reply("flood" + std::to_string(n % 500)), at);
  });

  Clock::duration slowest{};
  for (int round = 0; round < 20; ++round) {
    const auto old = probe.Threads();
    const auto start = Clock::now();
    probe.Rescan();
    for (const auto& listener : old) {
      ASSERT_TRUE(WaitFor([&] { return listener->ThreadEnded(); }, 500)) << "round " << round;
      slowest = std::max(slowest, Clock::now() - start);
    }
    // Sockets opened right after the close get the lowest free descriptor
    // numbers; a stray listener thread on one of them would take their datagram.
    for (int k = 0; k < 4; ++k) {
      CUdpPeer fresh(0, "127.0.0.1");
      const std::string word = "mine " + std::to_string(k);
      fresh.SendTo(word, Udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), fresh.Port()));
      EXPECT_EQ(fresh.Receive(1000), word) << "round " << round;
    }
  }
  stop = true;
  sender.join();
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count(), 250);

  // With no datagram coming to wake them, the close alone must end the threads.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int round = 0; round < 3; ++round) {
    const auto old = probe.Threads();
    probe.Rescan();
    for (const auto& listener : old) EXPECT_TRUE(WaitFor([&] { return listener->ThreadEnded(); }, 250)) << round;
  }

  // The listeners of the last scan store every reply sent at a modest pace.
  CUdpPeer device(0, "127.0.0.1");
  const std::vector<Udp::endpoint> listeners = probe.Listeners();
  for (int i = 0; i < 200; ++i) {
    device.SendTo(Reply("last" + std::to_string(i)), listeners[i % 2]);
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto allStored = [&] {
    const auto devices = finder->GetDevices();
    for (int i = 0; i < 200; ++i)
      if (!devices.count("last" + std::to_string(i))) return false;
    return true;
  };
  EXPECT_TRUE(WaitFor(allStored, 2000));
  const auto devices = finder->GetDevices();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(devices.count("last" + std::to_string(i)), 1u) << i;

  const auto threads = probe.Threads();
  finder.reset();
  for (const auto& listener : threads) EXPECT_TRUE(listener->ThreadEnded());
}

// Sweeps from several threads, hellos from another, list readers, listeners
// storing replies and the rescans every eleventh sweep brings, all at once.
TEST(Finder, ConcurrentSweepsStoresAndRescans) {
  auto finder = std::make_unique<CQXDeviceFinder>();
  CQXDeviceFinderProbe probe(*finder);
  std::atomic<bool> stop{false};

  std::thread device([&] {
    CUdpPeer hellos(kBroadcastPort);
    CUdpPeer out(0, "127.0.0.1");
    for (unsigned n = 0; !stop; ++n) {
      std::optional<std::string> datagram = hellos.Receive(20);
      if (!datagram) continue;
      const std::optional<SHello> hello = ReadHello(*datagram);
      if (!hello) continue;
      const Udp::endpoint to(boost::asio::ip::make_address(hello->ip), static_cast<unsigned short>(hello->port));
      for (int k = 0; k < 5; ++k) out.SendTo(Reply("dev" + std::to_string((n * 5 + k) % 300)), to);
    }
  });
  std::thread reader([&] {
    while (!stop) {
      const std::string list = finder->GetDevicesJSON();
      EXPECT_TRUE(list == "\"\"" || (list.front() == '[' && list.back() == ']'));
      finder->GetDevices();
    }
  });
  std::thread greeter([&] {
    while (!stop) finder->SayHello("127.0.0.1", kBroadcastPort + 1, "hi");
  });
  std::vector<std::thread> sweepers;
  for (int t = 0; t < 4; ++t)
    sweepers.emplace_back([&] {
      for (int i = 0; i < 33; ++i) finder->CanEveryoneHearMe(kBroadcastPort);
    });
  for (std::thread& sweeper : sweepers) sweeper.join();
  EXPECT_TRUE(WaitFor([&] { return !finder->GetDevices().empty(); }, 10000));  // generous: ThreadSanitizer runs it beside the other concurrency tests
  stop = true;
  device.join();
  reader.join();
  greeter.join();

  const auto threads = probe.Threads();
  finder.reset();
  for (const auto& listener : threads) EXPECT_TRUE(listener->ThreadEnded());
}

// Replies pour in while devices expire after a few milliseconds, and lists,
// tables and copies are read at once: whatever is read is consistent, and the
// registry is empty again once the replies stop.
TEST(Finder, ConcurrentStoresReadsAndExpiry) {
  auto finder = std::make_unique<CQXDeviceFinder>();
  CQXDeviceFinderProbe probe(*finder);
  finder->SetDeviceTtl(std::chrono::milliseconds(5));
  std::atomic<bool> stop{false};
  std::atomic<long> sent{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      CUdpPeer out(0, "127.0.0.1");
      const std::vector<Udp::endpoint> listeners = probe.Listeners();
      for (unsigned n = 0; !stop; ++n) {
        out.SendTo(Reply("t" + std::to_string(t) + "-" + std::to_string(n % 700)), listeners[n % 2]);
        ++sent;
        if (n % 64 == 63) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  std::atomic<long> reads{0};
  std::atomic<std::size_t> mostSeen{0};
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      while (!stop) {
        const CDeviceSnapshot snapshot = finder->GetSnapshot();
        for (std::size_t i = 0; i < snapshot.Size(); ++i) {
          EXPECT_LE(snapshot.Silent(i), std::chrono::milliseconds(5));
          EXPECT_EQ(snapshot.Text(i, 0), "");  // the reply's ip
        }
        if (snapshot.Size() > mostSeen) mostSeen = snapshot.Size();
        const std::string list = finder->GetDevicesJSON();
        EXPECT_TRUE(list == "\"\"" || (list.front() == '[' && list.back() == ']'));
        finder->GetDevices();
        ++reads;
      }
    });
  std::thread sweeper([&] {
    while (!stop) {
      finder->CanEveryoneHearMe(kBroadcastPort);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  sweeper.join();
  EXPECT_GT(sent.load(), 1000);
  EXPECT_GT(reads.load(), 10);
  EXPECT_GT(mostSeen.load(), 0u);
  EXPECT_GT(probe.Stores(), 0u);
  EXPECT_TRUE(WaitFor([&] { return finder->GetSnapshot().Size() == 0; }, 1000));
  EXPECT_EQ(finder->GetDevicesJSON(), "\"\"");
}

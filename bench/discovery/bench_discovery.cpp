// Discovery benchmark, run by `make bench-discovery` in a network namespace
// of its own where only loopback exists; nothing here broadcasts.
//
// 1. Reply ingestion: valid replies stored per second by one listener, against
//    a plain receive loop on the same kind of socket fed by the same sender in
//    the same run (what the kernel lets one reader take). Then a sender paced
//    below the listener's measured rate must lose no valid reply.
//    Every reply has a new deviceid, so once the registry is full each one
//    evicts a device, as in a flood.
// 2. Device list export: GetDevicesJSON for 100, 1,000 and 4,096 devices (a
//    full registry), cost per device against the 100 figure; then a registry
//    full of the longest texts, plain and with the worst escapes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/datagrams.h"
#include "discovery/device_finder.h"
#include "discovery/device_list.h"
#include "tests/unit/finder_probe.h"

namespace {

using Clock = std::chrono::steady_clock;
using Udp = boost::asio::ip::udp;

constexpr int kRounds = 5;
constexpr int kBlast = 200000;   // replies per ingestion round
constexpr int kPaced = 60000;    // replies in each paced run
constexpr int kSenders = 3;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::vector<std::string> Replies(const std::string& prefix, int count) {
  std::vector<std::string> replies;
  replies.reserve(count);
  for (int i = 0; i < count; ++i)
    replies.push_back(MakeReplyText({"10.0.0.9", "", "", prefix + std::to_string(i), "Lamp", "2.1", 8080}));
  return replies;
}

// Sends every datagram to `to`; with a rate, datagram i leaves at start + i/rate.
void SendOne(const std::vector<std::string>& datagrams, const Udp::endpoint& to, double rate) {
  boost::asio::io_context service;
  Udp::socket socket(service, Udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const Clock::time_point start = Clock::now();
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    if (rate > 0) {
      const auto due = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
      while (Clock::now() < due) {
      }
    }
    boost::system::error_code error;
    socket.send_to(boost::asio::buffer(datagrams[i]), to, 0, error);
  }
}

// Unpaced, kSenders threads share the datagrams so that the reader, not the
// sender, is what limits the rate; paced, one thread keeps the order and pace.
void Send(const std::vector<std::string>& datagrams, const Udp::endpoint& to, double rate = 0) {
  if (rate > 0) return SendOne(datagrams, to, rate);
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t)
    senders.emplace_back([&, t] {
      std::vector<std::string> share;
      for (std::size_t i = t; i < datagrams.size(); i += kSenders) share.push_back(datagrams[i]);
      SendOne(share, to, 0);
    });
  for (std::thread& sender : senders) sender.join();
}

// The kernel's side: a blocking Asio UDP socket on 127.0.0.1 with the
// listeners' receive queue, read in a plain loop into the same 102400-byte buffer. Returns datagrams received per second
// and how many came.
std::pair<double, long> PlainReceive(const std::vector<std::string>& datagrams, double rate = 0) {
  boost::asio::io_context service;
  Udp::socket socket(service, Udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  socket.set_option(boost::asio::socket_base::receive_buffer_size(CQXDeviceFinder::kListenerReceiveQueue));
  const Udp::endpoint at = socket.local_endpoint();
  std::atomic<long> received{0};
  std::atomic<Clock::rep> last{0};
  std::thread reader([&] {
    std::vector<char> buffer(CQXDeviceFinder::kReceiveBufferSize + 1);
    Udp::endpoint from;
    for (;;) {
      boost::system::error_code error;
      const std::size_t n = socket.receive_from(boost::asio::buffer(buffer.data(), CQXDeviceFinder::kReceiveBufferSize), from, 0, error);
      if (error || n == 0) break;  // the empty datagram says the run is over
      buffer[n] = '\0';
      received.fetch_add(1, std::memory_order_relaxed);
      last.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
  });
  const Clock::time_point start = Clock::now();
  Send(datagrams, at, rate);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  boost::asio::io_context other;
  Udp::socket stopper(other, Udp::v4());
  stopper.send_to(boost::asio::buffer("", 0), at);
  reader.join();
  const Clock::time_point end{Clock::duration(last.load())};
  return {received.load() / Seconds(end - start), received.load()};
}

// Waits until the listener stops storing; returns (stores, time of the last store seen).
std::pair<std::size_t, Clock::time_point> WaitStored(CQXDeviceFinderProbe& probe, std::size_t expected) {
  std::size_t seen = probe.Stores();
  Clock::time_point grew = Clock::now();
  while (seen < expected && Clock::now() - grew < std::chrono::milliseconds(300)) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
    const std::size_t now = probe.Stores();
    if (now != seen) {
      seen = now;
      grew = Clock::now();
    }
  }
  return {seen, grew};
}

void Ingestion() {
  CQXDeviceFinder finder;
  CQXDeviceFinderProbe probe(finder);
  const std::vector<Udp::endpoint> listeners = probe.Listeners();
  if (listeners.size() != 1) {
    std::printf("expected one listener on 127.0.0.1, found %zu\n", listeners.size());
    std::exit(1);
  }
  std::printf("reply ingestion: one listener on %s, %d replies of %zu bytes per round, sent as fast as %d threads can\n",
              listeners[0].address().to_string().c_str(), kBlast, Replies("r0-", 1)[0].size(), kSenders);
  std::printf("  %-6s %16s %18s %7s\n", "round", "plain recv/s", "listener stored/s", "ratio");
  std::vector<double> plain, stored, ratio;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<std::string> replies = Replies("r" + std::to_string(round) + "-", kBlast);
    const double limit = PlainReceive(replies).first;
    probe.ClearDevices();  // every round starts from an empty registry
    const std::size_t before = probe.Stores();
    const Clock::time_point start = Clock::now();
    Send(replies, listeners[0]);
    const auto [count, end] = WaitStored(probe, before + replies.size());
    const double rate = (count - before) / Seconds(end - start);
    plain.push_back(limit);
    stored.push_back(rate);
    ratio.push_back(rate / limit);
    std::printf("  %-6d %16.0f %18.0f %7.2f\n", round + 1, limit, rate, rate / limit);
  }
  std::printf("  %-6s %16.0f %18.0f %7.2f   (target >= 0.50)\n", "median", Median(plain), Median(stored),
              Median(ratio));

  for (double share : {0.5, 0.8}) {
    const double rate = share * Median(stored);
    const std::vector<std::string> replies = Replies("paced" + std::to_string(share) + "-", kPaced);
    const std::size_t before = probe.Stores();
    Send(replies, listeners[0], rate);
    const std::size_t count = WaitStored(probe, before + replies.size()).first;
    const long plainCount = PlainReceive(replies, rate).second;
    std::printf("paced at %.0f%% of the listener's median (%.0f/s): %d sent; listener stored %zu, lost %zu;"
                " plain loop lost %ld\n", share * 100, rate, kPaced, count - before, before + replies.size() - count,
                kPaced - plainCount);
  }
}

SDeviceInfo Device(int i) {
  SDeviceInfo d;
  d.deviceid = "device-" + std::to_string(1000000 + i);
  d.ip = "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1);
  d.local_ip = "10.0.0.1";
  d.remote_ip = d.ip;
  d.devname = "Lamp \"" + std::to_string(i) + "\" kitchen/hall";
  d.qxversion = "2.1." + std::to_string(i % 17);
  d.port = 8080 + i % 100;
  return d;
}

void Export() {
  // Three finders side by side, measured in turns, so that drift in the
  // machine's speed reaches every size alike.
  constexpr int kSizes[] = {100, 1000, static_cast<int>(CDeviceRegistry::kMaxDevices)};
  constexpr int kTurns = 9;
  std::vector<std::unique_ptr<CQXDeviceFinder>> finders;
  for (int size : kSizes) {
    finders.push_back(std::make_unique<CQXDeviceFinder>());
    CQXDeviceFinderProbe probe(*finders.back());
    for (int i = 0; i < size; ++i) probe.Store(Device(i));
  }
  std::printf("device list export: GetDevicesJSON, sizes measured in turns, median of %d turns;\n"
              "  beside it GetDevices, a plain copy of the registry, linear by construction: how much of the\n"
              "  rise per device comes from the memory hierarchy rather than from the export\n", kTurns);
  std::vector<std::vector<double>> perDevice(std::size(kSizes));
  std::vector<std::vector<double>> copyPerDevice(std::size(kSizes));
  std::vector<std::size_t> bytes(std::size(kSizes));
  for (int turn = 0; turn < kTurns; ++turn) {
    for (std::size_t k = 0; k < std::size(kSizes); ++k) {
      const int repeats = 400000 / kSizes[k];  // about 400k devices written per measurement
      const Clock::time_point start = Clock::now();
      for (int r = 0; r < repeats; ++r) bytes[k] = finders[k]->GetDevicesJSON().size();
      perDevice[k].push_back(Seconds(Clock::now() - start) * 1e9 / repeats / kSizes[k]);
      const Clock::time_point copyStart = Clock::now();
      for (int r = 0; r < repeats; ++r) bytes[k] += finders[k]->GetDevices().size() * 0;
      copyPerDevice[k].push_back(Seconds(Clock::now() - copyStart) * 1e9 / repeats / kSizes[k]);
    }
  }
  std::printf("  %-8s %10s %12s %10s %8s %16s %8s\n", "devices", "ms", "ns/device", "bytes", "vs 100",
              "copy ns/device", "vs 100");
  const double first = Median(perDevice[0]);
  const double copyFirst = Median(copyPerDevice[0]);
  for (std::size_t k = 0; k < std::size(kSizes); ++k) {
    const double ns = Median(perDevice[k]);
    const double copy = Median(copyPerDevice[k]);
    std::printf("  %-8d %10.2f %12.0f %10zu %8.2f %16.0f %8.2f\n", kSizes[k], ns * kSizes[k] / 1e6, ns, bytes[k],
                ns / first, copy, copy / copyFirst);
  }
  std::printf("  (targets: within 1.50 of the 100 figure; a full registry under 50 ms)\n");

  // The worst a flood can leave: a registry full, by count or by list bytes,
  // of devices whose four reply texts are all as long as a reply may have
  // them, of bytes that the list escapes in two bytes ('"') or in six (0x01,
  // the worst case). 4,096 such devices are stored; the bound keeps those
  // heard last that fit in kMaxDeviceListBytes.
  std::printf("  a full registry of the longest texts (the list bound is %zu bytes; goal: under 50 ms each):\n",
              kMaxDeviceListBytes);
  for (const char fill : {'x', '"', '\x01'}) {
    CQXDeviceFinder largest;
    CQXDeviceFinderProbe probe(largest);
    for (std::size_t i = 0; i < CDeviceRegistry::kMaxDevices; ++i) {
      SDeviceInfo d = Device(static_cast<int>(i));
      const std::string id = d.deviceid;
      for (std::string* text : {&d.ip, &d.deviceid, &d.devname, &d.qxversion}) text->assign(kMaxFieldBytes, fill);
      d.deviceid.replace(0, id.size(), id);
      probe.Store(std::move(d));
    }
    std::vector<double> ms;
    std::size_t size = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      const Clock::time_point start = Clock::now();
      size = largest.GetDevicesJSON().size();
      ms.push_back(Seconds(Clock::now() - start) * 1e3);
    }
    std::printf("  every reply text %zu bytes of 0x%02X: %zu devices, %zu bytes of list, %.2f ms (median of %d,"
                " slowest %.2f)\n", kMaxFieldBytes, static_cast<unsigned char>(fill), probe.DeviceCount(), size,
                Median(ms), kTurns, *std::max_element(ms.begin(), ms.end()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (!std::getenv("QX_IN_NETNS")) {
    std::fputs("bench_discovery: run it through `make bench-discovery` (a network namespace of its own)\n", stderr);
    return 2;
  }
  // `export` or `ingestion` as the argument runs that part alone.
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "ingestion") Ingestion();
  if (only.empty() || only == "export") Export();
  return 0;
}

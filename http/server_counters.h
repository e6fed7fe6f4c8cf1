// What an engine server counts, as it happens: requests and responses,
// refusals and timeouts, connections, bytes, and how long its handler takes
// to answer. One block per server, written by the thread that runs the
// server's passes and read by any thread (srv:stats(), getServerStatsJSON()).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// One figure. Only the server's own thread stores to it, so an increment
// needs no read-modify-write: a relaxed load and a relaxed store cannot lose
// an update when no other thread stores, and a reader on another thread sees
// some value that was stored, never a torn one. A fetch_add would be a locked
// instruction on every event, bought for writers that do not exist.
class CCounter {
 public:
  void Add(std::uint64_t n) { m_value.store(m_value.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  void Set(std::uint64_t n) { m_value.store(n, std::memory_order_relaxed); }
  std::uint64_t Read() const { return m_value.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> m_value{0};
};

// The counters, in the order scripts and the JSON text list them.
enum ECounter : int {
  kCountRequests,             // complete requests answered, by the handler or by the engine (upgrades)
  kCountResponses1xx,         // every response by status class, refusals and 408s included
  kCountResponses2xx,
  kCountResponses3xx,
  kCountResponses4xx,
  kCountResponses5xx,
  kCountHandlerErrors,        // handler calls that failed, for requests and WebSocket messages
  kCountRefused,              // refused without the handler, and heads closed without an answer
  kCountTimeouts,             // 408s, and connections closed by an idle timer
  kCountMessages,             // WebSocket messages (and frames on other servers) handed to the handler
  kCountConnectionsAccepted,
  kCountConnectionsOpen,      // gauges: the state at the end of the last pass
  kCountConnectionsKept,
  kCountWebSocketOpen,
  kCountBytesReceived,
  kCountBytesSent,
  kCountPushAllDropped,       // workers this server's push_all calls missed, their queue full: one per message and worker
  kCounterCount,
};

inline constexpr const char* kCounterNames[kCounterCount] = {
    "requests",       "responses_1xx",        "responses_2xx",   "responses_3xx",   "responses_4xx",
    "responses_5xx",  "handler_errors",       "refused",         "timeouts",        "messages",
    "connections_accepted", "connections_open", "connections_kept", "websocket_open", "bytes_received",
    "bytes_sent", "push_all_dropped",
};

// The latency histogram's upper bounds, in nanoseconds; a last bucket, +Inf,
// takes the rest. The texts are how scripts and the JSON text write them.
inline constexpr int kLatencyBoundCount = 16;
inline constexpr int kLatencyBucketCount = kLatencyBoundCount + 1;
inline constexpr std::uint64_t kLatencyBoundsNs[kLatencyBoundCount] = {
    100'000,       250'000,       500'000,       1'000'000,      2'500'000,      5'000'000,
    10'000'000,    25'000'000,    50'000'000,    100'000'000,    250'000'000,    500'000'000,
    1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000,
};
inline constexpr const char* kLatencyBoundTexts[kLatencyBoundCount] = {
    "0.0001", "0.00025", "0.0005", "0.001", "0.0025", "0.005", "0.01", "0.025",
    "0.05",   "0.1",     "0.25",   "0.5",   "1",     "2.5",   "5",     "10",
};

class CServerCounters {
 public:
  void Add(ECounter which, std::uint64_t n = 1) { m_counters[which].Add(n); }
  void Set(ECounter which, std::uint64_t n) { m_counters[which].Set(n); }
  // A response of this status, by its class; a status outside 100 to 599 has none.
  void AddResponse(int status) {
    if (status >= 100 && status <= 599) m_counters[kCountResponses1xx + (status / 100 - 1)].Add(1);
  }
  // One answer of the handler that took this long.
  void ObserveLatency(std::uint64_t ns) {
    int i = 0;
    while (i < kLatencyBoundCount && ns > kLatencyBoundsNs[i]) ++i;
    m_buckets[i].Add(1);
    m_latencySumNs.Add(ns);
  }

  std::uint64_t Read(ECounter which) const { return m_counters[which].Read(); }
  std::uint64_t Bucket(int i) const { return m_buckets[i].Read(); }
  std::uint64_t LatencySumNs() const { return m_latencySumNs.Read(); }

 private:
  CCounter m_counters[kCounterCount];
  CCounter m_buckets[kLatencyBucketCount];  // each bucket on its own, not cumulative
  CCounter m_latencySumNs;
};

// The counters read at one moment, by any thread. Each figure is one that was
// stored; figures of different keys may be a few events apart.
struct SServerFigures {
  std::uint64_t values[kCounterCount] = {};
  std::uint64_t buckets[kLatencyBucketCount] = {};  // cumulative: the last is the count
  std::uint64_t latencyCount = 0;
  std::uint64_t latencySumNs = 0;
};

inline SServerFigures ReadFigures(const CServerCounters& counters) {
  SServerFigures f;
  for (int i = 0; i < kCounterCount; ++i) f.values[i] = counters.Read(ECounter(i));
  std::uint64_t total = 0;
  // The count is the buckets' sum, so that the +Inf bucket and the count agree
  // even while the server is counting.
  for (int i = 0; i < kLatencyBucketCount; ++i) f.buckets[i] = total += counters.Bucket(i);
  f.latencyCount = total;
  f.latencySumNs = counters.LatencySumNs();
  return f;
}

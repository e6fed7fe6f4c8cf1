// One generation of server threads: a thread and a Lua state per worker of
// each server of one reading of qxhost.conf, started together and asked to
// stop together.
// A reload starts a new generation beside the old one; the old one stops
// once the new one is up.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/config.h"
#include "host/script_runtime.h"

class CGeneration {
 public:
  // id is unique in the process; within a generation only the workers of
  // one server share a listening socket, servers of different generations
  // take them over. wakeFd (an eventfd) is written whenever a server thread ends.
  CGeneration(std::uint64_t id, bool reload, int wakeFd);
  // Joins every thread: only once AllEnded(), or they would be waited for.
  ~CGeneration();
  CGeneration(const CGeneration&) = delete;
  CGeneration& operator=(const CGeneration&) = delete;

  // One thread per worker of each server of config, in its order. False,
  // with the reason, when a thread cannot be made; the threads made are
  // then asked to stop.
  bool Start(const SConfiguration& config, std::string& error);
  // Every server of the generation stops accepting and drains at its next poll.
  void RequestStop();

  // Every script has reached its first poll, or has ended.
  bool Up() const;
  // Some script ended with an error before its first poll.
  bool FailedBeforePoll() const;
  bool AllEnded() const;
  // Some script ended with an error (meaningful once AllEnded()).
  bool AnyFailed() const;
  // The threads that still run, as "server 'NAME'" or, for a server of
  // several workers, "server 'NAME' worker K".
  std::vector<std::string> Running() const;

  int StopTimeoutSeconds() const { return m_stopTimeoutSeconds; }
  // A generation whose failures count for the exit status: the first one,
  // and every reload that took over.
  bool m_counts = false;

 private:
  enum EOutcome : int { kRunning, kReturned, kFailedBeforePoll, kFailedAfterPoll };
  // One worker of a configured server.
  struct SServer {
    std::string m_name;
    std::uint16_t m_port = 0;
    std::string m_config;  // the server's member of qxhost.conf, as JSON
    bool m_accessLog = false;
    std::uint32_t m_index = 0;  // the configured server's place in config
    SWorkerPlace m_place;
    std::atomic<bool> m_firstPass{false};
    std::atomic<int> m_outcome{kRunning};
    std::thread m_thread;
  };
  void Run(SServer& server);
  static std::string Label(const SServer& server);

  const std::uint64_t m_id;
  const bool m_reload;
  const int m_wakeFd;
  int m_stopTimeoutSeconds = 10;
  std::vector<std::uint32_t> m_broadcastPorts;
  std::vector<std::unique_ptr<SServer>> m_servers;
  std::atomic<bool> m_stop{false};
};

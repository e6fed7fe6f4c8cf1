/*
 * Runs the servers of one configuration, one thread per worker, and tells how they fare. Start
 * builds the records and launches the threads; each thread goes through Run, which stores its
 * outcome and then writes to the wake descriptor. The query methods only read the atomic outcomes
 * and first-pass flags, so they never wait for a thread. Stopping is a shared flag handed to each
 * thread, and the destructor joins them.
 */
#include "host/generation.h"

#include <cstdint>
#include <system_error>

#include <pthread.h>
#include <unistd.h>

#include "discovery/globals.h"
#include "host/server_thread.h"
#include "http/log_text.h"
#include "http/server_thread_signals.h"

namespace {

// What `top -H` and /proc/PID/task/TID/comm show: the server's name, and
// "/K" for worker K of several. The kernel keeps 15 bytes.
void NameThread(const std::string& server, const SWorkerPlace& place) {
  // The suffix is kept whole and the server name gives way: "frontend-server" as worker 12 of
  // several becomes "frontend-ser/12". A longer name would be refused by pthread_setname_np, not
  // cut.
  constexpr std::size_t kNameBytes = 15;
  const std::string suffix = place.workers > 1 ? "/" + std::to_string(place.worker) : "";
  const std::string name = server.substr(0, kNameBytes - suffix.size()) + suffix;
  pthread_setname_np(pthread_self(), name.c_str());
}

}  // namespace

std::string CGeneration::Label(const SServer& server) {
  std::string label = "server '" + ReportText(server.m_name) + "'";
  if (server.m_place.workers > 1) label += " worker " + std::to_string(server.m_place.worker);
  return label;
}

CGeneration::CGeneration(std::uint64_t id, bool reload, int wakeFd) : m_id(id), m_reload(reload), m_wakeFd(wakeFd) {}

CGeneration::~CGeneration() {
  // Joining does not ask for a stop, so without an earlier RequestStop this blocks until the
  // scripts end by themselves. Records whose thread never started are not joinable and are
  // skipped.
  for (auto& server : m_servers)
    if (server->m_thread.joinable()) server->m_thread.join();
}

bool CGeneration::Start(const SConfiguration& config, std::string& error) {
  m_stopTimeoutSeconds = config.m_stopTimeoutSeconds;
  m_broadcastPorts = config.m_broadcastPorts;
  // Every record exists before any thread does: the threads read none but their own.
  for (std::size_t index = 0; index < config.m_servers.size(); ++index) {
    const SPendingServer& pending = config.m_servers[index];
    for (unsigned worker = 0; worker < pending.m_workers; ++worker) {
      auto server = std::make_unique<SServer>();
      server->m_name = pending.m_name;
      server->m_port = pending.m_port;
      server->m_config = pending.m_config;
      server->m_accessLog = pending.m_accessLog;
      // Workers of one server share this index: servers with 3 and 1 workers give records with
      // indexes 0, 0, 0, 1.
      server->m_index = std::uint32_t(index);
      server->m_place = {worker, pending.m_workers, m_id};
      m_servers.push_back(std::move(server));
    }
  }
  for (std::size_t i = 0; i < m_servers.size(); ++i) {
    SServer* s = m_servers[i].get();
    try {
      // The thread keeps raw pointers to this object and its record. Both stay valid because the
      // record is on the heap and the destructor joins before freeing it.
      s->m_thread = std::thread([this, s] { Run(*s); });
    } catch (const std::system_error& e) {
      error = "error: cannot start the thread of " + Label(*s) + " (" + e.what() + ")";
      // The servers never started count as failed; those started stop.
      for (std::size_t j = i; j < m_servers.size(); ++j) m_servers[j]->m_outcome.store(kFailedBeforePoll);
      RequestStop();
      return false;
    }
  }
  return true;
}

void CGeneration::Run(SServer& server) {
  SetServerThreadSignals({.generation = m_id,
                          .server = server.m_index,
                          .worker = server.m_place.worker,
                          .stopRequested = &m_stop,
                          .firstPass = &server.m_firstPass,
                          .serverName = server.m_name});
  // Stays in force if anything below throws, so an exception still ends in a stored outcome.
  int outcome = kFailedBeforePoll;
  try {
    NameThread(server.m_name, server.m_place);
    g_broadcastPorts = m_broadcastPorts;
    SScriptEnding ending;
    ending.reloadUntilPolled = m_reload ? &server.m_firstPass : nullptr;
    ending.stopRequested = &m_stop;
    const SServerIdentity identity{server.m_name, server.m_accessLog, server.m_place.worker, server.m_place.workers};
    if (ServerThreadMain(identity, server.m_port, server.m_config, ending, server.m_place))
      outcome = kReturned;
    else
      outcome = server.m_firstPass.load(std::memory_order_acquire) ? kFailedAfterPoll : kFailedBeforePoll;
  } catch (...) {
    // Out of memory copying the ports: the server never ran.
  }
  // Stored before the wake-up write, so whoever wakes finds the outcome in place.
  server.m_outcome.store(outcome, std::memory_order_release);
  const std::uint64_t one = 1;
  // The result is ignored: the outcome is already stored, and the queries do not depend on the
  // write.
  [[maybe_unused]] const ssize_t n = write(m_wakeFd, &one, sizeof one);
}

void CGeneration::RequestStop() { m_stop.store(true, std::memory_order_release); }

// A worker that has ended no longer holds this back, even if it failed, so true alone does not
// mean success; FailedBeforePoll tells the two apart.
bool CGeneration::Up() const {
  for (const auto& server : m_servers)
    if (server->m_outcome.load(std::memory_order_acquire) == kRunning &&
        !server->m_firstPass.load(std::memory_order_acquire))
      return false;
  return true;
}

bool CGeneration::FailedBeforePoll() const {
  for (const auto& server : m_servers)
    if (server->m_outcome.load(std::memory_order_acquire) == kFailedBeforePoll) return true;
  return false;
}

bool CGeneration::AllEnded() const {
  for (const auto& server : m_servers)
    if (server->m_outcome.load(std::memory_order_acquire) == kRunning) return false;
  return true;
}

bool CGeneration::AnyFailed() const {
  for (const auto& server : m_servers) {
    const int outcome = server->m_outcome.load(std::memory_order_acquire);
    if (outcome == kFailedBeforePoll || outcome == kFailedAfterPoll) return true;
  }
  return false;
}

std::vector<std::string> CGeneration::Running() const {
  std::vector<std::string> names;
  for (const auto& server : m_servers)
    if (server->m_outcome.load(std::memory_order_acquire) == kRunning) names.push_back(Label(*server));
  return names;
}

#include "host/lifecycle.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "discovery/finder_face.h"
#include "discovery/globals.h"
#include "host/generation.h"
#include "host/service_notify.h"
#include "host/signal_pipe.h"
#include "http/body_budget.h"
#include "shared_dict/dict_registry.h"

namespace {

using Clock = std::chrono::steady_clock;

// How often the main thread looks at starting and stopping servers: their
// first poll is a flag it reads, not an event it is woken by.
constexpr int kWatchMs = 10;

std::uint64_t BodyMemory(const SConfiguration& config) {
  return config.m_bodyMemory ? config.m_bodyMemory : DefaultBodyMemory();
}

void PrintWhole(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The shared dictionaries are the process's: start-up makes them, a reload
// adds new names and applies new caps, and none is ever taken away.
bool DeclareShared(const SConfiguration& config, const char* prefix) {
  try {
    g_sharedDicts.Declare(config.m_shared);
    return true;
  } catch (...) {
    PrintWhole(std::string(prefix) + "error: cannot make the shared dictionaries (out of memory)\n");
    return false;
  }
}

// Every line of text, each after the prefix, with one output call.
void PrintPrefixed(const char* prefix, const std::string& text) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    out.append(prefix).append(text, start, end - start);
    start = end;
  }
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  PrintWhole(out);
}

class CLifecycle {
 public:
  explicit CLifecycle(int wakeFd) : m_wakeFd(wakeFd) {}

  int Run(const SConfiguration& config, CSignalPipe& signals);

 private:
  void TakeSignal(int signo);
  void BeginStop();
  void BeginReload();
  void SwitchOver();
  void Settle();
  bool Busy() const { return m_pending || !m_readySent || m_stopping || !m_draining.empty(); }
  void EndPastDeadline();

  const int m_wakeFd;
  std::uint64_t m_nextId = 1;
  std::unique_ptr<CGeneration> m_live;
  std::unique_ptr<CGeneration> m_pending;                 // a reload until its switch-over or failure
  std::vector<std::unique_ptr<CGeneration>> m_draining;  // asked to stop, not yet ended
  bool m_readySent = false;
  bool m_reloadWaiting = false;
  bool m_stopping = false;
  bool m_failed = false;
  int m_stopTimeoutSeconds = 10;
  Clock::time_point m_deadline;
};

int CLifecycle::Run(const SConfiguration& config, CSignalPipe& signals) {
  m_stopTimeoutSeconds = config.m_stopTimeoutSeconds;
  DiscoverySetDeviceTtl(config.m_deviceTtl);
  SetBodyMemoryBudget(BodyMemory(config));
  if (!DeclareShared(config, "")) return EXIT_FAILURE;
  m_live = std::make_unique<CGeneration>(m_nextId++, false, m_wakeFd);
  m_live->m_counts = true;
  std::string error;
  if (!m_live->Start(config, error)) {
    PrintWhole(error + "\n");
    std::_Exit(EXIT_FAILURE);  // running threads cannot be joined or abandoned cleanly
  }
  for (;;) {
    Settle();
    if (!m_live && !m_pending && m_draining.empty()) break;
    pollfd fds[2] = {{signals.Fd(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const int n = poll(fds, 2, Busy() ? kWatchMs : -1);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(m_wakeFd, &count, sizeof count);
    while (const int signo = signals.Take()) TakeSignal(signo);
    if (m_stopping && Clock::now() >= m_deadline) EndPastDeadline();
  }
  return m_failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

void CLifecycle::TakeSignal(int signo) {
  if (signo == SIGHUP) {
    if (m_stopping) return;  // a reload while a stop runs is ignored
    if (m_pending || !m_readySent)
      m_reloadWaiting = true;  // runs once the one in progress is decided
    else
      BeginReload();
    return;
  }
  if (m_stopping) {
    std::fflush(stdout);
    std::_Exit(EXIT_FAILURE);  // a second stop signal: at once
  }
  BeginStop();
}

void CLifecycle::BeginStop() {
  m_stopping = true;
  m_reloadWaiting = false;
  NotifyStopping();
  g_discoveryClosed.store(true, std::memory_order_relaxed);
  if (m_live) m_live->RequestStop();
  if (m_pending) {
    // A reload not yet up never takes over now.
    m_pending->RequestStop();
    m_draining.push_back(std::move(m_pending));
  }
  m_deadline = Clock::now() + std::chrono::seconds(m_stopTimeoutSeconds);
}

void CLifecycle::BeginReload() {
  NotifyReloading();
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* report = open_memstream(&buffer, &size);
  if (!report) {
    PrintWhole("reload: cannot read 'qxhost.conf' (out of memory)\n");
    NotifyReady();
    return;
  }
  SConfiguration config;
  std::string text;
  const bool ok = LoadConfigurationFile("qxhost.conf", text, report) &&
                  ReadConfiguration(text, config, report) == EConfigResult::Ok;
  std::fclose(report);
  const std::string reported(buffer, size);
  std::free(buffer);
  if (!ok) {
    // Nothing changes: the old generation goes on serving every address.
    PrintPrefixed("reload: ", reported);
    NotifyReady();
    return;
  }
  PrintWhole(reported);
  // The registry, the body budget and the shared dictionaries are the process's:
  // the new values hold from now on.
  DiscoverySetDeviceTtl(config.m_deviceTtl);
  SetBodyMemoryBudget(BodyMemory(config));
  DeclareShared(config, "reload: ");
  m_pending = std::make_unique<CGeneration>(m_nextId++, true, m_wakeFd);
  std::string error;
  if (!m_pending->Start(config, error)) PrintWhole("reload: " + error + "\n");
}

// The new generation is up: the old one stops accepting and drains.
void CLifecycle::SwitchOver() {
  m_pending->m_counts = true;
  m_stopTimeoutSeconds = m_pending->StopTimeoutSeconds();
  if (m_live) {
    m_live->RequestStop();
    m_draining.push_back(std::move(m_live));
  }
  m_live = std::move(m_pending);
}

void CLifecycle::Settle() {
  if (!m_readySent && m_live && m_live->Up()) {
    m_readySent = true;
    NotifyReady();
  }
  if (m_pending && m_pending->Up()) {
    if (m_pending->FailedBeforePoll()) {
      // Its servers drain and stop; the old generation keeps every address.
      m_pending->RequestStop();
      m_draining.push_back(std::move(m_pending));
    } else if (!m_stopping) {
      SwitchOver();
    }
    if (!m_stopping) NotifyReady();
  }
  if (m_readySent && !m_pending && m_reloadWaiting && !m_stopping) {
    m_reloadWaiting = false;
    BeginReload();
  }
  for (auto it = m_draining.begin(); it != m_draining.end();) {
    if ((*it)->AllEnded()) {
      m_failed = m_failed || ((*it)->m_counts && (*it)->AnyFailed());
      it = m_draining.erase(it);  // joins its threads, which have ended
    } else {
      ++it;
    }
  }
  // The live generation ended by itself (every script returned): once no
  // reload is on its way, nothing is left to serve.
  if (m_live && !m_pending && m_live->AllEnded()) {
    m_failed = m_failed || m_live->AnyFailed();
    m_live.reset();
  }
}

void CLifecycle::EndPastDeadline() {
  std::string lines;
  for (CGeneration* generation : {m_live.get(), m_pending.get()})
    if (generation)
      for (const std::string& label : generation->Running())
        lines += "stop: " + label + " did not end within " + std::to_string(m_stopTimeoutSeconds) + " s\n";
  for (const auto& generation : m_draining)
    for (const std::string& label : generation->Running())
      lines += "stop: " + label + " did not end within " + std::to_string(m_stopTimeoutSeconds) + " s\n";
  PrintWhole(lines);
  std::_Exit(EXIT_FAILURE);
}

}  // namespace

int RunServers(const SConfiguration& config, CSignalPipe& signals) {
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    std::printf("error: cannot watch the server threads (%s)\n", std::strerror(errno));
    return EXIT_FAILURE;
  }
  CLifecycle lifecycle(wakeFd);
  return lifecycle.Run(config, signals);
}

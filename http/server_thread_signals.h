// What the host tells the engine servers of one server thread: which
// generation of servers the thread belongs to, which configured server and
// which of its workers it is (and the server's name), whether that
// generation has been asked to stop, and where to record that the thread
// reached its first pass. Set once by the host at the start of the thread; the engine only
// reads the stop request and sets the first-pass mark.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

struct SServerThreadSignals {
  // Within a generation only the workers of one configured server share a
  // listening socket; servers of different generations take over each
  // other's (http/listening_sockets.h).
  std::uint64_t generation = 0;
  std::uint32_t server = 0;  // the configured server's place in its generation
  std::uint32_t worker = 0;
  const std::atomic<bool>* stopRequested = nullptr;  // none: never asked
  std::atomic<bool>* firstPass = nullptr;            // none: nobody asks
  // The configured server's name, whole, for the counters' readers; lives as
  // long as the thread. None: "".
  std::string_view serverName;
};

// For the calling thread; threads that never set them run with the defaults.
void SetServerThreadSignals(const SServerThreadSignals& signals);
const SServerThreadSignals& ServerThreadSignals();

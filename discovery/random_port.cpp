#include "discovery/random_port.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

namespace {

constexpr int kFirstPort = 50010;
constexpr int kPortCount = 15000;

// rand() keeps hidden state that POSIX does not promise to guard. Listener
// scans and hello senders draw from several threads, so every use of the
// generator goes through this lock. It is a leaf: nothing else is locked
// while it is held.
std::mutex g_generatorMutex;

}  // namespace

void SeedRandomPorts() {
  std::lock_guard<std::mutex> lock(g_generatorMutex);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  for (int i = 0; i < 100; ++i) std::rand();
}

std::uint16_t DrawRandomPort() {
  int r;
  {
    std::lock_guard<std::mutex> lock(g_generatorMutex);
    r = std::rand();
  }
  return static_cast<std::uint16_t>(kFirstPort + r % kPortCount);
}

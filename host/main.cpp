// Entry point: create the device finder, read qxhost.conf, run one thread per
// configured server, and wait for them all.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "discovery/device_finder.h"
#include "discovery/globals.h"
#include "host/config.h"
#include "host/server_thread.h"

int main() {
  // Reports reach a pipe or a journal as they happen, not in 4 KiB lumps.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  // First of all, before any other thread exists; never destroyed.
  g_deviceFinder = new CQXDeviceFinder();

  // Lives until the process ends; server names point into it.
  static Configuration config;
  std::string text;
  if (!LoadConfigurationFile("qxhost.conf", text, stdout)) return EXIT_FAILURE;
  if (ReadConfiguration(text, config, stdout) != ConfigResult::Ok) return EXIT_FAILURE;
  g_broadcastPorts = config.m_broadcastPorts;

  std::vector<std::thread> threads;
  threads.reserve(config.m_servers.size());
  for (const PendingServer& server : config.m_servers) {
    try {
      threads.emplace_back(ServerThreadMain, server.m_name.c_str(), server.m_port);
    } catch (const std::system_error& error) {
      std::printf("error: cannot start the thread of server '%s' (%s)\n", server.m_name.c_str(), error.what());
      std::fflush(stdout);
      std::_Exit(EXIT_FAILURE);  // running threads cannot be joined or abandoned cleanly
    }
  }
  for (std::thread& thread : threads) thread.join();
  return 0;
}

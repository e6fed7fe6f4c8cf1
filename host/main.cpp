// Entry point: read the command line, create the device finder, read
// qxhost.conf, run one thread per configured server, and wait for them all.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <unistd.h>

#include "discovery/device_finder.h"
#include "discovery/finder_face.h"
#include "discovery/globals.h"
#include "host/command_line.h"
#include "host/config.h"
#include "host/module_check.h"
#include "host/server_thread.h"

namespace {

constexpr int kUsageError = 2;

// Status 1 when any server's script ended with an error.
int Serve(const Configuration& config) {
  g_broadcastPorts = config.m_broadcastPorts;
  DiscoverySetDeviceTtl(config.m_deviceTtl);

  const std::size_t count = config.m_servers.size();
  // One byte per thread, each written only by its own thread and read after the join.
  std::vector<unsigned char> returned(count, 0);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const PendingServer& server = config.m_servers[i];
    try {
      threads.emplace_back([&returned, &server, i] {
        returned[i] = ServerThreadMain(server.m_name.c_str(), server.m_port);
      });
    } catch (const std::system_error& error) {
      std::printf("error: cannot start the thread of server '%s' (%s)\n", server.m_name.c_str(), error.what());
      std::fflush(stdout);
      std::_Exit(EXIT_FAILURE);  // running threads cannot be joined or abandoned cleanly
    }
  }
  bool allReturned = true;
  for (std::size_t i = 0; i < count; ++i) {
    threads[i].join();
    allReturned = allReturned && returned[i];
  }
  return allReturned ? EXIT_SUCCESS : EXIT_FAILURE;
}

// Every server's module, each in a state of its own as when serving; a value
// the configuration rejected counts as a failure too.
int Check(const Configuration& config) {
  bool ok = config.m_rejected == 0;
  for (const PendingServer& server : config.m_servers) ok = CheckServerModule(server.m_name.c_str()) && ok;
  std::printf(ok ? "check ok\n" : "check failed\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  // Reports reach a pipe or a journal as they happen, not in 4 KiB lumps.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  CommandLine line;
  std::string usageError;
  if (!ParseCommandLine(argc, argv, line, usageError)) {
    std::fprintf(stderr, "qxhost: %s (see 'qxhost --help')\n", usageError.c_str());
    return kUsageError;
  }
  if (line.m_mode == RunMode::Help) {
    std::fputs(UsageText(), stdout);
    return EXIT_SUCCESS;
  }
  if (line.m_mode == RunMode::Version) {
    std::printf("qxhost %s\n", QXHOST_VERSION);
    return EXIT_SUCCESS;
  }
  if (!line.m_directory.empty() && chdir(line.m_directory.c_str()) != 0) {
    std::fprintf(stderr, "qxhost: cannot change to '%s' (%s)\n", line.m_directory.c_str(), std::strerror(errno));
    return EXIT_FAILURE;
  }

  // A check binds nothing and scans nothing. When serving, the finder comes
  // first of all, before any other thread exists (its interface lines lead
  // the output); it is never destroyed.
  if (line.m_mode == RunMode::Serve) g_deviceFinder = new CQXDeviceFinder();

  // Lives until the process ends; server names point into it.
  static Configuration config;
  std::string text;
  if (!LoadConfigurationFile("qxhost.conf", text, stdout)) return EXIT_FAILURE;
  if (ReadConfiguration(text, config, stdout) != ConfigResult::Ok) return EXIT_FAILURE;
  return line.m_mode == RunMode::Check ? Check(config) : Serve(config);
}

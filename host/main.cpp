// Entry point: read the command line, create the device finder, read
// qxhost.conf, and run the servers until they end or a signal stops them
// (host/lifecycle.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "discovery/device_finder.h"
#include "discovery/finder_face.h"
#include "discovery/globals.h"
#include "host/command_line.h"
#include "host/config.h"
#include "host/lifecycle.h"
#include "host/module_check.h"
#include "host/signal_pipe.h"

namespace {

constexpr int kUsageError = 2;

// Every server's module, each in a state of its own as when serving; a value
// the configuration rejected counts as a failure too.
int Check(const SConfiguration& config) {
  bool ok = config.m_rejected == 0;
  for (const SPendingServer& server : config.m_servers) ok = CheckServerModule(server.m_name) && ok;
  std::printf(ok ? "check ok\n" : "check failed\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  // Reports reach a pipe or a journal as they happen, not in 4 KiB lumps.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);

  SCommandLine line;
  std::string usageError;
  if (!ParseCommandLine(argc, argv, line, usageError)) {
    std::fprintf(stderr, "qxhost: %s (see 'qxhost --help')\n", usageError.c_str());
    return kUsageError;
  }
  if (line.m_mode == ERunMode::Help) {
    std::fputs(UsageText(), stdout);
    return EXIT_SUCCESS;
  }
  if (line.m_mode == ERunMode::Version) {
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
  // Signals are watched before any thread exists, so that none is lost: a
  // stop or reload asked for during start-up runs once the servers have started.
  static CSignalPipe signals;
  if (line.m_mode == ERunMode::Serve) {
    if (!signals.Open()) {
      std::printf("error: cannot watch for signals (%s)\n", std::strerror(errno));
      return EXIT_FAILURE;
    }
    g_deviceFinder = new CQXDeviceFinder();
  }

  // Lives until the process ends; server names point into it.
  static SConfiguration config;
  std::string text;
  if (!LoadConfigurationFile("qxhost.conf", text, stdout)) return EXIT_FAILURE;
  // A check starts nothing, and does not say it does.
  if (ReadConfiguration(text, config, stdout, line.m_mode != ERunMode::Check) != EConfigResult::Ok) return EXIT_FAILURE;
  return line.m_mode == ERunMode::Check ? Check(config) : RunServers(config, signals);
}

// The serving process's life: the first generation of servers, reloads on
// SIGHUP, the stop on SIGTERM or SIGINT, and what the service manager is
// told of each. Runs in the main thread.
#pragma once

#include "host/config.h"
#include "host/signal_pipe.h"

// Runs the servers of config until every server thread has ended, taking
// signals meanwhile. Returns the exit status: 1 when a script of a
// generation that served failed, else 0. A stop past its deadline, a second
// stop signal, or a thread that cannot be made at start-up end the process
// from here with status 1.
// signals is open already, so that no stop or reload signal is lost.
int RunServers(const SConfiguration& config, CSignalPipe& signals);

// The body of one server thread.
#pragma once

#include <cstdint>
#include <string>

#include "host/script_runtime.h"

// server stays valid for the whole life of the thread; config is the
// server's member of qxhost.conf as JSON; place says which of its workers
// this thread is. True when the server's script returned normally; false when
// it ended with an error, whatever the error was (a state that could not be
// made included).
bool ServerThreadMain(const SServerIdentity& server, std::uint16_t port, const std::string& config,
                      const SScriptEnding& ending = {}, const SWorkerPlace& place = {});

/*
 * Keeps the host's signals per thread, so reading them needs no lock.
 */
#include "http/server_thread_signals.h"

namespace {

thread_local SServerThreadSignals t_signals;

}  // namespace

void SetServerThreadSignals(const SServerThreadSignals& signals) { t_signals = signals; }

const SServerThreadSignals& ServerThreadSignals() { return t_signals; }

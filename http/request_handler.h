// The callback an engine server hands each complete request and each
// WebSocket message to.
#pragma once

class CExchange;

// Runs in the thread that runs the pass. It reads the request and answers
// through the exchange; what it leaves unanswered goes out with an
// empty body. It must not throw and must not run a pass of
// the same server.
using RequestHandler = void (*)(CExchange& exchange) noexcept;

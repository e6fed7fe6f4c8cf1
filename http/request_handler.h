// The callback an engine server hands each complete request and each
// WebSocket message to.
#pragma once

class CExchange;

// Runs in the thread that runs the pass. It reads the request and answers
// through the exchange; what it leaves unanswered goes out with an
// empty body. It must not throw and must not run a pass of
// the same server.
using RequestHandler = void (*)(CExchange& exchange) noexcept;

// A body handed over with a token stays alive, where it is, until the engine
// calls this with the token; it may be called from inside a pass or from the
// server's destructor, never from another thread. It must not throw.
using BodyRelease = void (*)(void* serverParam, int token) noexcept;

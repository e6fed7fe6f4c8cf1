// The callback an engine server hands each complete request and each
// WebSocket frame to.
#pragma once

struct SConnection;

// Runs in the thread that runs the pass, with connection->m_request set. It
// answers through Respond (response_writer.h); what it leaves unanswered goes
// out with an empty body. It must not throw and must not run a pass of the
// same server.
using RequestHandler = void (*)(SConnection* connection) noexcept;

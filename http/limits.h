// Bounds that keep one connection's memory and work proportional to what its
// peer actually sends.
#pragma once

#include <cstddef>

// Header lines handed to the script; later ones are read but not delivered.
constexpr int kMaxHeaders = 30;
// A head longer than this, or still incomplete once this much is waiting, is rejected.
constexpr std::size_t kMaxHeadBytes = 16384;
// Cap on a request body, a WebSocket message and an unanswered upgrade's
// frame, unless a server sets its own (one cap for all three).
constexpr std::size_t kMaxBodyBytes = 64u * 1024 * 1024;
// The largest body cap a server may set.
constexpr std::size_t kMaxBodyCap = 1u << 30;
// A connection without accept, read or write for longer than this is closed;
// so is one whose output makes no progress for as long.
constexpr long kIdleTimeoutMs = 30000;
// A server that keeps connections keeps them idle this long unless it says otherwise.
constexpr long kDefaultKeepAliveMs = 30000;
// Requests on one persistent connection; the last one's response closes it.
constexpr unsigned kMaxRequestsPerConnection = 1000;
// A head must be complete this long after its first byte, or it gets 408.
constexpr long kHeadDeadlineMs = 20000;
// A body that, past its first window, brings less than kMinBodyWindowBytes
// in a window gets 408: a trickle must not hold a connection for ever.
constexpr long kBodyWindowMs = 20000;
constexpr std::size_t kMinBodyWindowBytes = 10 * 1024;
// The lingering close after the last response: input is read and dropped
// until EOF, for at most this long and this many bytes, so that the close
// does not reset a response the peer has not read yet.
constexpr long kLingerMs = 2000;
constexpr std::size_t kMaxLingerBytes = 64 * 1024;
// After a refusal (400, 408, 413, ...), which comes before the request's body
// was read, the client may still be sending that body, and most clients read
// the answer only once their body is out: input is read and dropped while it
// comes, until this long passes without a byte, for at most kRefusedLingerMs
// in all, and for at most kMaxRefusedLingering connections of a server at once
// (past it, the one lingering longest ends). A stop ends it 1 s after it began.
constexpr long kRefusedLingerIdleMs = 5000;
constexpr long kRefusedLingerMs = 30000;
constexpr std::size_t kMaxRefusedLingering = 128;
// With fewer free descriptors than this share of the limit, the
// connections that have sat longest in their head make room for new ones.
constexpr unsigned kDescriptorReservePercent = 5;
// TLS handshakes begun in one pass, at most: a storm of them waits its turn
// instead of starving the connections being served.
constexpr int kHandshakesPerPass = 8;
// Connections taken from the backlog in one pass.
constexpr int kAcceptPerPass = 128;
// Readiness events handled in one pass.
constexpr int kEventsPerPass = 256;
// Requests of one connection answered in one turn: a connection with more
// pipelined waits until every other ready one has had its turn.
constexpr int kRequestsPerTurn = 16;
// Bytes read from one connection in one pass.
constexpr std::size_t kReadChunk = 65536;
// Output queued for a WebSocket connection beyond the frame being written;
// past it the peer is taken for one that stopped reading.
constexpr std::size_t kMaxWebSocketQueued = 1024 * 1024;
// Silence on a WebSocket connection after which the server pings; as long
// again without an answer closes it.
constexpr long kWebSocketPingMs = 15000;
// Output queued on one connection past which its input is neither read nor
// dispatched until the peer has taken some: a peer that sends and never
// reads cannot make the server hold more than this.
constexpr std::size_t kMaxQueuedOutput = 1u << 20;
// Out of descriptors, the listening socket is left alone for this long.
constexpr long kAcceptPauseMs = 500;

// Where a connection stands in its life. One phase at a time; the moves a
// connection may make are listed once, here, so that a reader can check any
// change of phase against the table.
#pragma once

#include <cstdint>

enum class EPhase : std::uint8_t {
  kHead,         // reading a request head, or waiting between requests
  kBody,         // the head is parsed; reading its body
  kContinue,     // "100 Continue" queued for a head that asked; the body may follow
  kDispatched,   // the handler of an HTTP request runs
  kWriting,      // the last response is queued; the connection ends once it is out
  kFrameChunks,  // an upgrade on a server without WebSocket: frames answered as chunks
  kWebSocket,    // past the RFC 6455 handshake
  kLingering,    // write side shut; input read and dropped until EOF or a bound
  kClosed,       // the socket is closed; the record goes at the end of the pass
};

constexpr int kPhaseCount = int(EPhase::kClosed) + 1;

constexpr std::uint16_t PhaseBit(EPhase p) { return std::uint16_t(1u << unsigned(p)); }

// kPhaseMoves[from] has the bit of every phase the connection may move to,
// and only of those the engine makes. Every phase may end in kClosed (a
// reset, an error, a stop).
inline constexpr std::uint16_t kPhaseMoves[kPhaseCount] = {
    /* kHead: a head taken, refused or upgraded; or, stopping, the
       half-close of a connection between requests */
    PhaseBit(EPhase::kBody) | PhaseBit(EPhase::kContinue) | PhaseBit(EPhase::kFrameChunks) |
        PhaseBit(EPhase::kWebSocket) | PhaseBit(EPhase::kWriting) | PhaseBit(EPhase::kLingering),
    /* kBody: dispatched, or refused (a bad chunk, a deadline) */
    PhaseBit(EPhase::kDispatched) | PhaseBit(EPhase::kWriting),
    /* kContinue: its line written, or the body came with it */
    PhaseBit(EPhase::kBody) | PhaseBit(EPhase::kDispatched) | PhaseBit(EPhase::kWriting),
    /* kDispatched: the next request, or the last answer */
    PhaseBit(EPhase::kHead) | PhaseBit(EPhase::kWriting),
    /* kWriting: written, with input left unread */
    PhaseBit(EPhase::kLingering),
    /* kFrameChunks: a frame answered; the response ends with the connection */
    PhaseBit(EPhase::kWriting),
    /* kWebSocket: a close frame queued */
    PhaseBit(EPhase::kWriting),
    /* kLingering */ 0,
    /* kClosed */ 0,
};

constexpr bool CanMove(EPhase from, EPhase to) {
  return to == EPhase::kClosed || (kPhaseMoves[int(from)] & PhaseBit(to)) != 0;
}

// Phases in which the peer's bytes are read and taken as requests or frames.
constexpr bool TakesInput(EPhase p) {
  return p == EPhase::kHead || p == EPhase::kBody || p == EPhase::kContinue || p == EPhase::kFrameChunks ||
         p == EPhase::kWebSocket;
}

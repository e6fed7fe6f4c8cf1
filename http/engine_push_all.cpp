// push_all: one message to the WebSocket connections of every worker of a
// server. The calling worker's connections take it at once, as a push, so
// that its own pushes and push_alls reach them in the order the script made
// them; each other worker's queue takes it, or refuses it when full, and
// the worker's next pass delivers what its queue holds before it reads.
#include <netinet/in.h>
#include <new>

#include "http/connection.h"
#include "http/engine_server.h"
#include "http/server_thread_signals.h"
#include "http/shared_frame.h"
#include "http/websocket_frame.h"
#include "http/websocket_writer.h"

// Port 0 is never shared: each worker's server binds a port of its own, and
// its push_all reaches its own connections alone.
CPushAllMembership CEngineServer::JoinPushAll(const sockaddr_in& address) const {
  CPushAllMembership membership;
  if (!m_webSocket || address.sin_port == 0) return membership;
  const SServerThreadSignals& signals = ServerThreadSignals();
  const std::uint64_t where = (std::uint64_t(address.sin_addr.s_addr) << 16) | std::uint64_t(ntohs(address.sin_port));
  membership.Join({signals.generation, signals.server, where});
  return membership;
}

std::size_t CEngineServer::PushAll(std::string_view payload, bool binary) {
  if (!m_webSocket || m_stopping || m_listenFd < 0) return 0;
  const unsigned char opcode =
      binary ? static_cast<unsigned char>(kOpBinary) : MessageOpcode(payload.data(), payload.size());
  const CPushAllMessageRef message(CPushAllMessage::Make(opcode, payload));
  if (!message) throw std::bad_alloc();
  std::size_t refused = 0;
  const std::size_t took = m_pushAll.Offer(message, &refused);
  if (refused) m_counters->Add(kCountPushAllDropped, refused);
  PushAllMessage(message);
  return took + 1;
}

// One frame of this worker around the message's payload, which it does not
// copy: the frame holds the message until its last connection has sent it.
void CEngineServer::PushAllMessage(const CPushAllMessageRef& message) {
  if (!m_timers[kTimerWebSocket].Oldest()) return;
  CPushAllMessage* held = message.Get();
  held->Hold();
  // Owns that hold from here on, on every path.
  const CSharedFrameRef frame =
      CSharedFrame::Make(held->Opcode(), held->Payload(), &CPushAllMessage::ReleaseFrame, held, 0);
  if (frame) PushFrame(frame);
}

// Each pass, after its wait and before its reads: a message offered before a
// peer sent what this pass reads goes out ahead of the answer to it, with
// this pass's writes. A stopping server has left its group: nothing comes.
void CEngineServer::DeliverPushAll() {
  if (!m_pushAll || !m_pushAll.Queue().MayHaveMessages()) return;
  CPushAllQueue& queue = m_pushAll.Queue();
  for (const CPushAllMessageRef& message : queue.Take()) {
    try {
      PushAllMessage(message);
    } catch (...) {
      // Out of memory for the frame: this message misses this worker.
    }
  }
  queue.Delivered();
}

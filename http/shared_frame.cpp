/*
 * Builds a frame around a borrowed or copied payload; the last reference to go returns or frees
 * it.
 */
#include "http/shared_frame.h"

#include <cstring>
#include <new>

#include "http/websocket_writer.h"

CSharedFrameRef CSharedFrame::Make(unsigned char opcode, std::string_view payload, BodyRelease release, void* owner,
                                   int token) {
  auto* frame = new (std::nothrow) CSharedFrame;
  if (!frame) {
    if (release) release(owner, token);
    return CSharedFrameRef();
  }
  // Held from here on: a copy that cannot be had frees the frame on its way out.
  CSharedFrameRef ref(frame);
  // A server frame carries no mask, so its header takes at most 2 + 8 bytes, m_header's size.
  frame->m_headerLength = static_cast<unsigned char>(WriteWebSocketHeader(frame->m_header, opcode, payload.size()));
  frame->m_length = payload.size();
  if (release) {
    frame->m_release = release;
    frame->m_owner = owner;
    frame->m_token = token;
    frame->m_payload = payload.data();
  } else {
    frame->m_copy = new char[payload.size() ? payload.size() : 1];
    if (!payload.empty()) std::memcpy(frame->m_copy, payload.data(), payload.size());
    frame->m_payload = frame->m_copy;
  }
  return ref;
}

CSharedFrame::~CSharedFrame() {
  // A borrowed payload leaves m_copy null and a copied one leaves m_release null, so at most one
  // line acts.
  delete[] m_copy;
  if (m_release) m_release(m_owner, m_token);
}

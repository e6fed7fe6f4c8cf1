// A server frame that several WebSocket connections send from one copy: a
// push builds it once, and every connection that takes it queues a
// reference to it beside its own bytes (SWebSocketState::queue).
#pragma once

#include <cstddef>
#include <string_view>

#include "http/request_handler.h"

class CSharedFrameRef;

// Owner rule. A frame is built whole by CSharedFrame::Make and never written
// into afterwards: its header and payload are read-only from the first
// reference on, and it is never reused for another push. The references are
// held by the push that made it, while it queues, and by the queue entries
// of the connections that took it and have not sent it whole; an entry lets
// go as soon as its last byte is sent, its connection closes, a close frame
// cuts the queue behind the frame being written, or the server is destroyed.
// The last reference to go frees the frame, and a payload that stayed where
// its owner made it is handed back to the owner then (BodyRelease, once).
// One server's thread alone touches a frame (its passes, the pushes of its
// script, its destructor), so the count is a plain one. A push_all payload is
// viewed by one frame in each worker; its owner is the message, whose count
// is atomic (http/push_all_queue.h).
class CSharedFrame {
 public:
  // The frame of one message of that opcode. A payload given with a release
  // stays where it is until release(owner, token) is called; one given
  // without is copied. Empty when memory cannot be had; the payload's owner
  // has been released then. May throw std::bad_alloc for a copied payload.
  static CSharedFrameRef Make(unsigned char opcode, std::string_view payload, BodyRelease release, void* owner,
                              int token);

  std::string_view Header() const { return std::string_view(m_header, m_headerLength); }
  std::string_view Payload() const { return std::string_view(m_payload, m_length); }
  std::size_t Size() const { return m_headerLength + m_length; }

 private:
  friend class CSharedFrameRef;
  CSharedFrame() = default;
  ~CSharedFrame();
  CSharedFrame(const CSharedFrame&) = delete;
  CSharedFrame& operator=(const CSharedFrame&) = delete;

  std::size_t m_refs = 0;
  const char* m_payload = nullptr;
  std::size_t m_length = 0;
  char* m_copy = nullptr;  // the payload, when it was copied
  BodyRelease m_release = nullptr;
  void* m_owner = nullptr;
  int m_token = 0;
  unsigned char m_headerLength = 0;
  char m_header[10];
};

// One reference to a shared frame; empty, or holding the frame alive.
class CSharedFrameRef {
 public:
  CSharedFrameRef() = default;
  explicit CSharedFrameRef(CSharedFrame* frame) : m_frame(frame) {
    if (m_frame) ++m_frame->m_refs;
  }
  CSharedFrameRef(const CSharedFrameRef& other) : CSharedFrameRef(other.m_frame) {}
  CSharedFrameRef(CSharedFrameRef&& other) noexcept : m_frame(other.m_frame) { other.m_frame = nullptr; }
  CSharedFrameRef& operator=(CSharedFrameRef other) noexcept {
    CSharedFrame* old = m_frame;
    m_frame = other.m_frame;
    other.m_frame = old;
    return *this;
  }
  ~CSharedFrameRef() { Reset(); }

  void Reset() {
    CSharedFrame* frame = m_frame;
    m_frame = nullptr;
    if (frame && --frame->m_refs == 0) delete frame;
  }
  explicit operator bool() const { return m_frame != nullptr; }
  const CSharedFrame* operator->() const { return m_frame; }
  const CSharedFrame& operator*() const { return *m_frame; }

 private:
  CSharedFrame* m_frame = nullptr;
};

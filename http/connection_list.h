// Intrusive lists of connections, in order of the time each was put at the
// end, oldest first: finding the ones whose time is up costs nothing for the
// others. A connection may be in several lists, one per link; LinkOf::Of
// finds a connection's link for this list. Only the engine's own files,
// which see the connection (http/connection.h), use a list's operations.
#pragma once

#include <cstddef>
#include <cstdint>

struct SConnection;

struct SConnectionLink {
  SConnection* prev = nullptr;
  SConnection* next = nullptr;
};

// The timeout a connection is under; each has a list of its own, oldest first.
enum ETimer : std::uint8_t {
  kTimerActive,     // a request in progress, a response being written, a new connection
  kTimerKept,       // between requests on a persistent connection
  kTimerWebSocket,  // silence means a ping first
  kTimerLingering,  // the lingering close's bound
  kTimerRefused,    // the lingering close after a refusal: silence ends it
  kTimerCount,
};

// The two links of a connection (defined beside it): the one of its timer's
// list, which is also the list of connections closed in a pass, and the one
// of the list of requests in progress.
struct SListLinkOf {
  static inline SConnectionLink& Of(SConnection& c);
};
struct SRequestLinkOf {
  static inline SConnectionLink& Of(SConnection& c);
};

template <typename LinkOf>
class CConnectionList {
 public:
  SConnection* Oldest() const { return m_head; }
  std::size_t Size() const { return m_size; }
  static SConnection* Next(SConnection* c) { return Link(*c).next; }

  void Append(SConnection* c) {
    SConnectionLink& l = Link(*c);
    l.prev = m_tail;
    l.next = nullptr;
    (m_tail ? Link(*m_tail).next : m_head) = c;
    m_tail = c;
    ++m_size;
  }

  void Remove(SConnection* c) {
    SConnectionLink& l = Link(*c);
    (l.prev ? Link(*l.prev).next : m_head) = l.next;
    (l.next ? Link(*l.next).prev : m_tail) = l.prev;
    l.prev = l.next = nullptr;
    --m_size;
  }

  // Moves c to the end: its time is now the latest.
  void MoveToEnd(SConnection* c) {
    if (c != m_tail) {
      Remove(c);
      Append(c);
    }
  }

 private:
  static SConnectionLink& Link(SConnection& c) { return LinkOf::Of(c); }

  SConnection* m_head = nullptr;
  SConnection* m_tail = nullptr;
  std::size_t m_size = 0;
};

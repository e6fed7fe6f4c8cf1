// Intrusive lists of connections, in order of the time each was put at the
// end, oldest first: finding the ones whose time is up costs nothing for the
// others. A connection may be in several lists, one per link member.
#pragma once

struct SConnection;

struct SConnectionLink {
  SConnection* prev = nullptr;
  SConnection* next = nullptr;
};

template <SConnectionLink SConnection::*Link>
class CConnectionList {
 public:
  SConnection* Oldest() const { return m_head; }
  static SConnection* Next(const SConnection* c) { return (c->*Link).next; }

  void Append(SConnection* c) {
    SConnectionLink& l = c->*Link;
    l.prev = m_tail;
    l.next = nullptr;
    (m_tail ? (m_tail->*Link).next : m_head) = c;
    m_tail = c;
  }

  void Remove(SConnection* c) {
    SConnectionLink& l = c->*Link;
    (l.prev ? (l.prev->*Link).next : m_head) = l.next;
    (l.next ? (l.next->*Link).prev : m_tail) = l.prev;
    l.prev = l.next = nullptr;
  }

  // Moves c to the end: its time is now the latest.
  void MoveToEnd(SConnection* c) {
    if (c != m_tail) {
      Remove(c);
      Append(c);
    }
  }

 private:
  SConnection* m_head = nullptr;
  SConnection* m_tail = nullptr;
};

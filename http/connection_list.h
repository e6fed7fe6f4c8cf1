// Intrusive lists of connections, in order of the time each was put at the
// end, oldest first: finding the ones whose time is up costs nothing for the
// others. A connection may be in several lists, one per link; Link finds a
// connection's link for this list.
#pragma once

#include <cstddef>

struct SConnection;

struct SConnectionLink {
  SConnection* prev = nullptr;
  SConnection* next = nullptr;
};

template <SConnectionLink& (*Link)(SConnection&)>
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
  SConnection* m_head = nullptr;
  SConnection* m_tail = nullptr;
  std::size_t m_size = 0;
};

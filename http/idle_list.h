// The connections of one server in order of last activity, oldest first, so
// that finding the idle ones costs nothing for the busy ones.
#pragma once

#include "http/connection.h"

class CIdleList {
 public:
  SConnection* Oldest() const { return m_head; }

  void Append(SConnection* c) {
    c->m_idlePrev = m_tail;
    c->m_idleNext = nullptr;
    (m_tail ? m_tail->m_idleNext : m_head) = c;
    m_tail = c;
  }

  void Remove(SConnection* c) {
    (c->m_idlePrev ? c->m_idlePrev->m_idleNext : m_head) = c->m_idleNext;
    (c->m_idleNext ? c->m_idleNext->m_idlePrev : m_tail) = c->m_idlePrev;
    c->m_idlePrev = c->m_idleNext = nullptr;
  }

  // Records activity at time now (never earlier than any other entry's).
  void Touch(SConnection* c, long now) {
    c->m_lastActivity = now;
    if (c != m_tail) {
      Remove(c);
      Append(c);
    }
  }

 private:
  SConnection* m_head = nullptr;
  SConnection* m_tail = nullptr;
};

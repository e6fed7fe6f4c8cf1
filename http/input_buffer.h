// A connection's input: the bytes its peer sent, in order, which the socket
// reads straight into. Unlike a std::string it makes room for a read without
// writing it first, so a read costs no copy and no fill.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

class CInputBuffer {
 public:
  CInputBuffer() = default;
  CInputBuffer(CInputBuffer&& other) noexcept
      : m_bytes(std::move(other.m_bytes)), m_size(other.m_size), m_capacity(other.m_capacity) {
    other.m_size = other.m_capacity = 0;
  }
  CInputBuffer& operator=(CInputBuffer&& other) noexcept {
    m_bytes = std::move(other.m_bytes);
    m_size = other.m_size;
    m_capacity = other.m_capacity;
    other.m_size = other.m_capacity = 0;
    return *this;
  }

  // nullptr while nothing was ever held, or after Free.
  char* data() { return m_bytes.get(); }
  const char* data() const { return m_bytes.get(); }
  std::size_t size() const { return m_size; }
  bool empty() const { return m_size == 0; }
  std::size_t capacity() const { return m_capacity; }

  // Keeps the memory.
  void clear() { m_size = 0; }
  // Gives the memory back.
  void Free() {
    m_bytes.reset();
    m_size = m_capacity = 0;
  }

  // At least `bytes` of room after the held bytes, which stay; the room's
  // bytes are whatever they were. May throw std::bad_alloc.
  char* Room(std::size_t bytes) {
    if (m_capacity - m_size < bytes) Grow(m_size + bytes);
    return m_bytes.get() + m_size;
  }
  std::size_t RoomLeft() const { return m_capacity - m_size; }
  // The first `bytes` of the room now hold input.
  void Commit(std::size_t bytes) { m_size += bytes; }

  void append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    std::memcpy(Room(n), bytes, n);
    m_size += n;
  }
  void erase(std::size_t at, std::size_t n) {
    if (n == 0) return;
    std::memmove(m_bytes.get() + at, m_bytes.get() + at + n, m_size - at - n);
    m_size -= n;
  }

 private:
  // A request's head usually fits the first allocation whole.
  static constexpr std::size_t kFirstCapacity = 2048;

  void Grow(std::size_t need) {
    std::size_t capacity = m_capacity ? m_capacity * 2 : kFirstCapacity;
    while (capacity < need) capacity *= 2;
    std::unique_ptr<char[]> bytes(new char[capacity]);  // not value-initialised: no fill
    if (m_size) std::memcpy(bytes.get(), m_bytes.get(), m_size);
    m_bytes = std::move(bytes);
    m_capacity = capacity;
  }

  std::unique_ptr<char[]> m_bytes;
  std::size_t m_size = 0;
  std::size_t m_capacity = 0;
};

// Bytes placed flush against an inaccessible page, so that reading one byte
// past the end crashes the test instead of passing unnoticed.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <sys/mman.h>
#include <unistd.h>

class CGuardedBuffer {
 public:
  explicit CGuardedBuffer(std::string_view bytes) {
    const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    m_size = (bytes.size() / page + 2) * page;
    m_map = static_cast<char*>(mmap(nullptr, m_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(m_map + m_size - page, page, PROT_NONE);
    m_data = m_map + m_size - page - bytes.size();
    std::memcpy(m_data, bytes.data(), bytes.size());
  }
  ~CGuardedBuffer() { munmap(m_map, m_size); }
  CGuardedBuffer(const CGuardedBuffer&) = delete;
  CGuardedBuffer& operator=(const CGuardedBuffer&) = delete;
  char* data() const { return m_data; }

 private:
  char* m_map = nullptr;
  char* m_data = nullptr;
  std::size_t m_size = 0;
};

// The Date header's IMF-fixdate (RFC 9110 section 5.6.7), formatted without
// the C library's locale or formatted output.
#pragma once

#include <cstddef>
#include <ctime>
#include <string_view>

// "Sun, 06 Nov 1994 08:49:37 GMT"
constexpr std::size_t kHttpDateLength = 29;

// Writes kHttpDateLength bytes, no NUL. Times before 1970 are written as
// 1970's first second and times past 9999 as its last, so that the year keeps
// four digits.
void FormatHttpDate(std::time_t t, char* out);

// One per server: the Date line of the current second, formatted at most once
// per second however many responses take it.
class CHttpDateCache {
 public:
  // "Date: <IMF-fixdate>\r\n", valid until the next call.
  std::string_view Line(std::time_t now) {
    if (!m_valid || now != m_second) {
      FormatHttpDate(now, m_line + kPrefix);
      m_line[sizeof m_line - 2] = '\r';
      m_line[sizeof m_line - 1] = '\n';
      m_second = now;
      m_valid = true;
    }
    return std::string_view(m_line, sizeof m_line);
  }
  std::string_view Value(std::time_t now) { return Line(now).substr(kPrefix, kHttpDateLength); }

 private:
  static constexpr std::size_t kPrefix = 6;  // "Date: "
  char m_line[kPrefix + kHttpDateLength + 2] = {'D', 'a', 't', 'e', ':', ' '};
  std::time_t m_second = 0;
  bool m_valid = false;
};

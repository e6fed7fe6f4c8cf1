#include "http/access_log.h"

#include <cerrno>
#include <unistd.h>

#include "http/exchange.h"
#include "http/http_token.h"
#include "http/log_text.h"
#include "http/request_parser.h"

namespace {

constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
// Past this, the buffer's memory goes back after a write: a 16 KiB request
// line escaped is 64 KiB, and a pass's lines are most often a few kilobytes.
constexpr std::size_t kKeptLineBytes = 2 * CAccessLog::kFlushBytes;

char* Two(int v, char* out) {
  out[0] = char('0' + v / 10 % 10);
  out[1] = char('0' + v % 10);
  return out + 2;
}

void AppendDecimal(std::string& out, std::size_t n) {
  char digits[24];
  char* p = digits + sizeof digits;
  do {
    *--p = char('0' + n % 10);
    n /= 10;
  } while (n);
  out.append(p, std::size_t(digits + sizeof digits - p));
}

void AppendIp(std::string& out, std::uint32_t networkOrder) {
  char text[48];
  FormatNetworkOrderIPv4(networkOrder, text);
  out.append(text);
}

void AppendQuoted(std::string& out, std::optional<std::string_view> value) {
  out.push_back('"');
  if (value)
    AppendLogField(out, *value);
  else
    out.push_back('-');
  out.push_back('"');
}

}  // namespace

std::string_view CLogTime::Stamp(std::time_t now) {
  if (m_valid && now == m_second) return std::string_view(m_text, sizeof m_text);
  tm local{};
  if (!localtime_r(&now, &local)) local = tm{};
  const int year = local.tm_year + 1900;
  char* p = Two(local.tm_mday, m_text);
  *p++ = '/';
  const int month = local.tm_mon >= 0 && local.tm_mon < 12 ? local.tm_mon : 0;
  for (int i = 0; i < 3; ++i) *p++ = kMonths[3 * month + i];
  *p++ = '/';
  p = Two(year / 100, p);
  p = Two(year % 100, p);
  *p++ = ':';
  p = Two(local.tm_hour, p);
  *p++ = ':';
  p = Two(local.tm_min, p);
  *p++ = ':';
  p = Two(local.tm_sec, p);
  *p++ = ' ';
  long offset = local.tm_gmtoff / 60;
  *p++ = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  p = Two(int(offset / 60), p);
  Two(int(offset % 60), p);
  m_second = now;
  m_valid = true;
  return std::string_view(m_text, sizeof m_text);
}

std::string_view RequestLineOf(std::string_view input) {
  // The empty lines the head parser skips (CR LF or LF) are no part of it.
  for (;;) {
    if (input.substr(0, 1) == "\n")
      input.remove_prefix(1);
    else if (input.substr(0, 2) == "\r\n")
      input.remove_prefix(2);
    else
      break;
  }
  std::string_view line = input.substr(0, input.find('\n'));
  if (!line.empty() && line.back() == '\r' && line.size() < input.size()) line.remove_suffix(1);
  return line.substr(0, kMaxLoggedRequestLine);
}

std::optional<std::string_view> HeaderValue(const SRequestHead& head, std::string_view name) {
  for (int i = 0; i < head.headerCount; ++i)
    if (EqualsNoCase(head.headers[i].name, name)) return head.headers[i].value;
  return std::nullopt;
}

void AppendAccessLine(std::string& out, const SAccessEntry& e, std::string_view stamp) {
  AppendIp(out, e.remoteIp);
  out.append(" - - [").append(stamp).append("] ");
  AppendQuoted(out, e.requestLine.empty() ? std::nullopt : std::optional(e.requestLine));
  out.push_back(' ');
  AppendDecimal(out, std::size_t(e.status));
  out.push_back(' ');
  AppendDecimal(out, e.bodyBytes);
  out.push_back(' ');
  AppendQuoted(out, e.referer);
  out.push_back(' ');
  AppendQuoted(out, e.userAgent);
  out.push_back('\n');
}

void CAccessLog::Add(const SAccessEntry& entry) noexcept {
  const std::size_t before = m_lines.size();
  try {
    AppendAccessLine(m_lines, entry, m_time.Stamp(std::time(nullptr)));
  } catch (...) {
    m_lines.resize(before);  // no part of a line stays behind
    return;
  }
  if (m_lines.size() >= kFlushBytes) Flush();
}

// Standard output is shared with the scripts' print and io.write and with the
// host's reports, all through stdio, which is line-buffered there. The lines
// go out with one write() to the descriptor, made under the stream's lock: no
// stdio call of another thread runs meanwhile, and between stdio calls the
// buffer holds at most the start of a line that is not yet ended. That start
// is left in the buffer, not flushed first, so it ends up whole after these
// lines rather than with the first of them glued to it; fwrite() through the
// stream would glue the two and could split a long line between writes.
void CAccessLog::Flush() noexcept {
  if (m_lines.empty()) return;
  flockfile(m_out);
  const int fd = fileno(m_out);
  const char* p = m_lines.data();
  std::size_t left = m_lines.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a closed or failing output: the lines are lost, not the requests
    p += n;
    left -= std::size_t(n);
  }
  funlockfile(m_out);
  if (m_lines.capacity() > kKeptLineBytes)
    std::string().swap(m_lines);
  else
    m_lines.clear();
}

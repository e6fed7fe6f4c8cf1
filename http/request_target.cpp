#include "http/request_target.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSlash(char c) { return c == '/' || c == '\\'; }

// A "%", a "\\", or a "/" followed by "/" or "..": what decoding or
// tidying would change. Without one, both leave the path as it is.
bool HasEscapeOrRun(std::string_view path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '%' || c == '\\') return true;
    if (c == '/' && i + 1 < path.size() &&
        (path[i + 1] == '/' || (path[i + 1] == '.' && i + 2 < path.size() && path[i + 2] == '.')))
      return true;
  }
  return false;
}

}  // namespace

void SplitTarget(std::string_view target, STarget* out) {
  const std::size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  out->hasQuery = q != std::string_view::npos;
  out->query = out->hasQuery ? target.substr(q + 1) : std::string_view();

  // The usual path has nothing to decode or tidy: it is the uri as it stands.
  if (!path.empty() && !HasEscapeOrRun(path)) {
    out->uri = path;
    return;
  }

  std::string decoded;
  decoded.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    int hi, lo;
    if (path[i] == '%' && i + 2 < path.size() && (hi = HexValue(path[i + 1])) >= 0 &&
        (lo = HexValue(path[i + 2])) >= 0) {
      decoded.push_back(char(hi * 16 + lo));
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }

  // Tidied into the capacity the record kept from its last such request.
  std::string& uri = out->decoded;
  uri.clear();
  // An absolute-form target may have no path ("http://x?q"): it is "/".
  if (decoded.empty()) uri.push_back('/');
  uri.reserve(decoded.size());
  const std::size_t n = decoded.size();
  for (std::size_t i = 0; i < n;) {
    const char c = decoded[i++];
    uri.push_back(c);
    if (!IsSlash(c)) continue;
    while (i < n) {
      if (IsSlash(decoded[i]))
        ++i;
      else if (decoded[i] == '.' && i + 1 < n && decoded[i + 1] == '.')
        i += 2;
      else
        break;
    }
  }
  out->uri = uri;
}

#include "discovery/json_escape.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

void AppendJsonEscaped(std::string& out, std::string_view value) {
  for (unsigned char c : value) {
    if (c == 0x20 || c == 0x21 || (c >= 0x23 && c <= 0x2E) || (c >= 0x30 && c <= 0x5B) || c >= 0x5D) {
      out += static_cast<char>(c);
      continue;
    }
    out += '\\';
    switch (c) {
      case '"': out += '"'; break;
      case '/': out += '/'; break;
      case '\\': out += '\\'; break;
      case 0x08: out += 'b'; break;
      case 0x09: out += 't'; break;
      case 0x0A: out += 'n'; break;
      case 0x0C: out += 'f'; break;
      case 0x0D: out += 'r'; break;
      default:
        out += "u00";
        out += kHexDigits[c >> 4];
        out += kHexDigits[c & 0x0F];
    }
  }
}

/*
 * Recognises a WebSocket opening handshake in a parsed request head and writes the 101 answer.
 * CheckUpgrade classifies the head, and on acceptance yields a trimmed key that
 * AppendSwitchingProtocols passes to WebSocketAccept to be hashed. ChooseWebSocketProtocol runs
 * separately on the same head, and its result can be handed on as the protocol to name. Nothing is
 * kept between calls, but the key and the chosen name refer to the caller's data, which must
 * outlive their use.
 */
#include "http/websocket_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "http/http_token.h"

namespace {

constexpr char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first header of that name, or nullptr.
const SHeaderView* Find(const SRequestHead& head, std::string_view name) {
  for (int i = 0; i < head.headerCount; ++i)
    if (EqualsNoCase(head.headers[i].name, name)) return &head.headers[i];
  return nullptr;
}

// Whether a comma-separated header (all of its lines) lists the token.
bool ListsToken(const SRequestHead& head, std::string_view name, std::string_view token) {
  for (int i = 0; i < head.headerCount; ++i) {
    if (!EqualsNoCase(head.headers[i].name, name)) continue;
    std::string_view rest = head.headers[i].value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      // Without a comma, npos makes substr take all that is left, so the last item is compared
      // too: "keep-alive, Upgrade" gives "keep-alive", then "Upgrade".
      if (EqualsNoCase(Trim(rest.substr(0, comma)), token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// A key is 16 bytes in base64: 22 characters and "==".
bool IsValidKey(std::string_view key) {
  // The size test comes first because substr(22) throws on a shorter view.
  if (key.size() != 24 || key.substr(22) != "==") return false;
  for (std::size_t i = 0; i < 22; ++i)
    if (!IsBase64Char(key[i])) return false;
  return true;
}

}  // namespace

EUpgrade CheckUpgrade(const SRequestHead& head, std::string_view* key) {
  if (!ListsToken(head, "upgrade", "websocket")) return EUpgrade::kNone;
  const SHeaderView* version = Find(head, "sec-websocket-version");
  // Tested before the key and the rest, so another version gets kWrongVersion even if those are
  // bad too. A missing version falls through to kBad.
  if (version && Trim(version->value) != "13") return EUpgrade::kWrongVersion;
  const SHeaderView* keyHeader = Find(head, "sec-websocket-key");
  if (!version || !keyHeader || head.method != "GET" || head.versionMinor < 1 ||
      !ListsToken(head, "connection", "upgrade") || !IsValidKey(Trim(keyHeader->value)))
    return EUpgrade::kBad;
  *key = Trim(keyHeader->value);
  return EUpgrade::kAccept;
}

const std::string* ChooseWebSocketProtocol(const SRequestHead& head, const std::vector<std::string>& supported) {
  if (supported.empty()) return nullptr;
  for (int i = 0; i < head.headerCount; ++i) {
    if (!EqualsNoCase(head.headers[i].name, "sec-websocket-protocol")) continue;
    std::string_view rest = head.headers[i].value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view offered = Trim(rest.substr(0, comma));
      // The client's order decides: an offer of "b, a" against supported {a, b} returns b. The
      // pointer is into supported.
      for (const std::string& name : supported)
        if (offered == name) return &name;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return nullptr;
}

std::string WebSocketAccept(std::string_view key) {
  std::string text;
  // sizeof counts the GUID's NUL, so a 24-character key reserves 61 for the 60 characters
  // appended.
  text.reserve(key.size() + sizeof kAcceptGuid);
  text.append(key).append(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // For 20 digest bytes, 4 * (22 / 3) + 1 = 29: 28 characters and the NUL that EVP_EncodeBlock
  // writes but leaves out of n.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), std::size_t(n));
}

void AppendSwitchingProtocols(std::string& out, std::string_view key, std::string_view protocol) {
  out.append("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: ")
      .append(WebSocketAccept(key))
      .append("\r\n");
  if (!protocol.empty()) out.append("Sec-WebSocket-Protocol: ").append(protocol).append("\r\n");
  // The blank line ends the head, so any further header must be appended before it.
  out.append("\r\n");
}

// The opening handshake of a WebSocket server: which requests ask for an
// upgrade, and the answers to them. Pure functions over a parsed head.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/request_parser.h"

enum class EUpgrade {
  kNone,          // no "Upgrade: websocket": an ordinary request
  kAccept,        // a complete version 13 handshake: answer 101
  kWrongVersion,  // a version other than 13: answer 426
  kBad,           // asks for the upgrade but is not a valid handshake: answer 400
};

// Classifies a request; for kAccept, *key is its Sec-WebSocket-Key.
EUpgrade CheckUpgrade(const SRequestHead& head, std::string_view* key);

// Sec-WebSocket-Accept for a key: base64 of the SHA-1 of the key and the
// protocol's fixed GUID. Always 28 characters.
std::string WebSocketAccept(std::string_view key);

// The subprotocol to answer with: the first that the client's
// Sec-WebSocket-Protocol lines offer (comma-separated, in their order) and
// that the server supports, compared exactly; nullptr when none matches,
// and the answer then names none.
const std::string* ChooseWebSocketProtocol(const SRequestHead& head, const std::vector<std::string>& supported);

// The 101 answer that completes the handshake for key, naming the chosen
// subprotocol unless it is empty.
void AppendSwitchingProtocols(std::string& out, std::string_view key, std::string_view protocol = {});

// What the refusals of a handshake (426, 400) add: the version this server speaks.
constexpr char kWebSocketVersionLine[] = "Sec-WebSocket-Version: 13\r\n";

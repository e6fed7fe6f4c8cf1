// What reading a request property of a server or request object yields.
#include <cstring>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "http/connection_address.h"
#include "http/exchange.h"
#include "script/server_handle.h"

namespace {

void PushHeaders(lua_State* L, const SRequestHead& head) {
  lua_createtable(L, 0, head.headerCount);
  for (int i = 0; i < head.headerCount; ++i) {
    const SHeaderView& h = head.headers[i];
    lua_pushlstring(L, h.name.data(), h.name.size());
    lua_pushlstring(L, h.value.data(), h.value.size());
    lua_rawset(L, -3);
  }
}

void PushIp(lua_State* L, std::uint32_t ip) {
  char text[48];
  FormatNetworkOrderIPv4(ip, text);
  lua_pushstring(L, text);
}

void PushView(lua_State* L, std::string_view v) { lua_pushlstring(L, v.data(), v.size()); }

}  // namespace

bool PushRequestProperty(lua_State* L, const ServerHandle& h, const char* key, std::size_t len) {
  const std::string_view k(key, len);
  CExchange& x = *h.exchange;
  // The one a message handler reads, first.
  if (k == "content") {
    PushView(L, x.Content());
  } else if (k == "status" || k == "status_code") {
    lua_pushinteger(L, x.Status());
  } else if (k == "uri") {
    PushView(L, x.Target().uri);
  } else if (k == "query_string") {
    if (x.Target().hasQuery)
      PushView(L, x.Target().query);
    else
      lua_pushnil(L);
  } else if (k == "remote_ip") {
    PushIp(L, x.RemoteIp());
  } else if (k == "remote_port") {
    lua_pushinteger(L, x.RemotePort());
  } else if (k == "local_ip" || k == "local_port") {
    std::uint32_t ip;
    std::uint16_t port;
    x.LocalAddress(&ip, &port);
    if (k == "local_ip")
      PushIp(L, ip);
    else
      lua_pushinteger(L, port);
  } else if (k == "request_method") {
    PushView(L, x.Head().method);
  } else if (k == "is_websocket") {
    lua_pushboolean(L, x.IsWebSocket());
  } else if (k == "is_binary") {
    if (x.MessageType() == EMessageType::kNone)
      lua_pushnil(L);
    else
      lua_pushboolean(L, x.MessageType() == EMessageType::kBinary);
  } else if (k == "websocket_protocol") {
    if (const std::string* protocol = x.WebSocketProtocol())
      PushView(L, *protocol);
    else
      lua_pushnil(L);
  } else if (k == "http_headers") {
    PushHeaders(L, x.Head());
  } else {
    return false;
  }
  return true;
}

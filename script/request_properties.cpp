// What reading a request property of a server or request object yields.
#include <cstring>
#include <string_view>

#include <lua.hpp>

#include "http/connection.h"
#include "script/server_handle.h"

namespace {

void PushHeaders(lua_State* L, const SRequest& r) {
  lua_createtable(L, 0, r.head.headerCount);
  for (int i = 0; i < r.head.headerCount; ++i) {
    const SHeaderView& h = r.head.headers[i];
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
  SConnection& c = *h.connection;
  // Only the properties of the head need its views.
  auto request = [&c]() -> const SRequest& { return DispatchedRequest(c); };
  if (k == "status" || k == "status_code") {
    lua_pushinteger(L, c.m_statusCode);
  } else if (k == "uri") {
    PushView(L, request().target.uri);
  } else if (k == "query_string") {
    if (request().target.hasQuery)
      PushView(L, request().target.query);
    else
      lua_pushnil(L);
  } else if (k == "content") {
    PushView(L, c.m_request->content);
  } else if (k == "remote_ip") {
    PushIp(L, c.m_remoteIp);
  } else if (k == "remote_port") {
    lua_pushinteger(L, c.m_remotePort);
  } else if (k == "local_ip" || k == "local_port") {
    std::uint32_t ip;
    std::uint16_t port;
    LocalAddress(c, &ip, &port);
    if (k == "local_ip")
      PushIp(L, ip);
    else
      lua_pushinteger(L, port);
  } else if (k == "request_method") {
    PushView(L, request().head.method);
  } else if (k == "is_websocket") {
    lua_pushboolean(L, (c.m_flags & kConnWebSocket) != 0);
  } else if (k == "http_headers") {
    PushHeaders(L, request());
  } else {
    return false;
  }
  return true;
}

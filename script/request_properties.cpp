// What reading a request property of a server or request object yields.
#include <cstring>
#include <string>
#include <string_view>

#include <lua.hpp>

#include "http/exchange.h"
#include "http/http_token.h"
#include "http/tls_transport.h"
#include "script/server_handle.h"

namespace {

// Registry keys by address, as in server_handle.cpp.
const char kHeadersMetatableKey = 0;
// Headers tables whose names repeat in different cases -> their names in
// request order; keys weak, so an entry goes with its table.
const char kNameOrderKey = 0;

// True when two names differ only in case: then a lookup in a third case
// needs the request's order, which the table does not keep.
bool HasCaseVariants(const SRequestHead& head) {
  for (int i = 1; i < head.headerCount; ++i)
    for (int j = 0; j < i; ++j) {
      const std::string_view a = head.headers[i].name, b = head.headers[j].name;
      if (a.size() == b.size() && a != b && EqualsNoCase(a, b)) return true;
    }
  return false;
}

// Table at the top: records its names in request order.
void RecordNameOrder(lua_State* L, const SRequestHead& head) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kNameOrderKey);
  lua_pushvalue(L, -2);
  lua_createtable(L, head.headerCount, 0);
  for (int i = 0; i < head.headerCount; ++i) {
    lua_pushlstring(L, head.headers[i].name.data(), head.headers[i].name.size());
    lua_rawseti(L, -2, i + 1);
  }
  lua_rawset(L, -3);
  lua_pop(L, 1);
}

bool IsNameNoCase(lua_State* L, int index, std::string_view key) {
  if (lua_type(L, index) != LUA_TSTRING) return false;
  std::size_t n = 0;
  const char* name = lua_tolstring(L, index, &n);
  return EqualsNoCase(std::string_view(name, n), key);
}

// __index of a headers table: only names missing in the exact case come here.
// Arguments: the table, the key. Of names that differ only in case, the
// one sent last wins, as the last of an exact name does.
int LookUpAnyCase(lua_State* L) {
  if (lua_type(L, 2) != LUA_TSTRING) return 0;
  std::size_t len = 0;
  const char* text = lua_tolstring(L, 2, &len);
  const std::string_view key(text, len);
  lua_settop(L, 2);
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kNameOrderKey);
  lua_pushvalue(L, 1);
  lua_rawget(L, 3);
  if (lua_istable(L, 4)) {
    for (int i = int(lua_rawlen(L, 4)); i >= 1; --i) {
      lua_rawgeti(L, 4, i);
      if (IsNameNoCase(L, -1, key)) {
        lua_rawget(L, 1);
        return 1;
      }
      lua_pop(L, 1);
    }
    return 0;
  }
  // No two names fold alike: at most one can match.
  lua_pushnil(L);
  while (lua_next(L, 1)) {
    if (IsNameNoCase(L, -2, key)) return 1;
    lua_pop(L, 1);
  }
  return 0;
}

// A plain table, so that pairs and the exact-case lookup cost what they did;
// one metatable for every headers table of the state.
void PushHeaders(lua_State* L, const SRequestHead& head) {
  lua_createtable(L, 0, head.headerCount);
  for (int i = 0; i < head.headerCount; ++i) {
    const SHeaderView& h = head.headers[i];
    lua_pushlstring(L, h.name.data(), h.name.size());
    lua_pushlstring(L, h.value.data(), h.value.size());
    lua_rawset(L, -3);
  }
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kHeadersMetatableKey);
  lua_setmetatable(L, -2);
  if (HasCaseVariants(head)) RecordNameOrder(L, head);
}

void PushIp(lua_State* L, std::uint32_t ip) {
  char text[48];
  FormatNetworkOrderIPv4(ip, text);
  lua_pushstring(L, text);
}

void PushView(lua_State* L, std::string_view v) { lua_pushlstring(L, v.data(), v.size()); }

void PushText(lua_State* L, const char* text) {
  if (text)
    lua_pushstring(L, text);
  else
    lua_pushnil(L);
}

// A subject longer than this is taken for none: the handler must not see
// one cut short.
constexpr std::size_t kMaxSubjectBytes = 4096;

// The TLS facts of the connection; nil on a plain one. False for a key that is none of them.
bool PushTlsProperty(lua_State* L, const CTlsSession* tls, std::string_view k) {
  if (k == "tls_version") {
    PushText(L, tls ? tls->Version() : nullptr);
  } else if (k == "tls_cipher") {
    PushText(L, tls ? tls->Cipher() : nullptr);
  } else if (k == "tls_sni") {
    PushText(L, tls ? tls->ServerName() : nullptr);
  } else if (k == "tls_client_subject") {
    char subject[kMaxSubjectBytes];
    const std::size_t n = tls ? tls->ClientSubject(subject, sizeof subject) : 0;
    if (n)
      lua_pushlstring(L, subject, n);
    else
      lua_pushnil(L);
  } else if (k == "tls_client_fingerprint") {
    char hex[65];
    PushText(L, tls && tls->ClientFingerprint(hex) ? hex : nullptr);
  } else {
    return false;
  }
  return true;
}

}  // namespace

// Once per state: a module opened again keeps the tables that headers
// tables made before it still use.
void CreateHeadersMetatable(lua_State* L) {
  lua_rawgetp(L, LUA_REGISTRYINDEX, &kHeadersMetatableKey);
  const bool have = lua_istable(L, -1);
  lua_pop(L, 1);
  if (have) return;
  lua_createtable(L, 0, 1);
  lua_pushcfunction(L, LookUpAnyCase);
  lua_setfield(L, -2, "__index");
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kHeadersMetatableKey);
  lua_newtable(L);
  lua_createtable(L, 0, 1);
  lua_pushliteral(L, "k");
  lua_setfield(L, -2, "__mode");
  lua_setmetatable(L, -2);
  lua_rawsetp(L, LUA_REGISTRYINDEX, &kNameOrderKey);
}

bool PushRequestProperty(lua_State* L, const SServerHandle& h, const char* key, std::size_t len) {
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
  } else if (k == "scheme") {
    lua_pushstring(L, x.Tls() ? "https" : "http");
  } else if (k.size() > 4 && k.substr(0, 4) == "tls_") {
    return PushTlsProperty(L, x.Tls(), k);
  } else {
    return false;
  }
  return true;
}

// The record behind server and request objects of the module "qxhost.core.core".
#pragma once

#include <cstddef>

struct lua_State;
class CEngineServer;
struct SConnection;

constexpr char kServerMetatable[] = "mongoose_server";

struct ServerHandle {
  CEngineServer* server;     // owned; none once collected
  SConnection* connection;   // the request being handled; none outside its handler
  lua_State* state;          // the thread the handler runs on
  int handlerRef;            // the handler in the registry
};

// Argument 1 as a server or request object: raises the standard argument
// error for any other value. Returns nullptr for a request object that no
// longer stands for a live server (stale objects do nothing).
ServerHandle* CheckServer(lua_State* L);

// The per-state record of live handles, so that a light userdata is never
// taken for a handle that is gone.
void SetHandleLive(lua_State* L, ServerHandle* h, bool live);
void CreateLiveRecord(lua_State* L);

// Pushes the value of a request property; false (nothing pushed) for a key
// that names none.
bool PushRequestProperty(lua_State* L, const ServerHandle& h, const char* key, std::size_t len);

// The engine's event callback: runs the handler for every request event.
int HandleEngineEvent(SConnection* connection, int event) noexcept;

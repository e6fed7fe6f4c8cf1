// The record behind server and request objects of the module "qxhost.core.core".
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;
class CEngineServer;
class CExchange;

constexpr char kServerMetatable[] = "mongoose_server";

// The full userdata of a server object.
struct SServerHandle {
  CEngineServer* server;     // owned; none once collected
  CExchange* exchange;       // the request being handled; none outside its handler
  lua_State* state;          // the thread the handler runs on
  int handlerRef;            // the handler in the registry
  // During a pass, the handler's slot in the frame of the poll that runs it
  // (the handler is fixed for the server's life), so that each request
  // copies it instead of looking it up; 0 outside a pass.
  int handlerSlot;
  std::uint64_t id;          // what its request object holds; never used again
  bool closeAfterPass;       // close was called inside its own pass
  bool closed;               // by close or its collection: nothing is left to free
};

// Argument 1 as a server or request object: raises the standard argument
// error for any other value. Returns nullptr for a request object that no
// longer stands for a live server (stale objects do nothing). For a request
// object it may leave one value on the stack: the server, kept alive while
// the caller uses it (the running handler's server is alive anyway).
SServerHandle* CheckServer(lua_State* L);
// Around a handler's call: its server is the one whose request object is
// checked first. Returns the outer one, to be given back to LeaveHandler.
SServerHandle* EnterHandler(SServerHandle* h);
void LeaveHandler(SServerHandle* outer);
// True when argument 1 is a request object rather than a server object.
bool IsRequestObject(lua_State* L);

// Registers the server metatable, under its name and under a key that
// every call finds by pointer; leaves nothing on the stack.
void CreateServerMetatable(lua_State* L, const struct luaL_Reg* methods);
void PushServerMetatable(lua_State* L);

// The per-state record of live servers by id, so that a request object
// never stands for a server other than its own, even one that Lua
// allocates where a collected one was.
void CreateLiveRecord(lua_State* L);
// Gives the server object at the top of the stack its id and records it.
void RecordServer(lua_State* L, SServerHandle* h);
void ForgetServer(lua_State* L, SServerHandle* h);
// Pushes the server's request object: the same value at every request. Its
// metatable is set by SetRequestMetatable, before the pass that handles it.
void PushRequestObject(lua_State* L, const SServerHandle& h);
void SetRequestMetatable(lua_State* L);

// The metatable every headers table of the state shares (lookup without
// regard to case); leaves nothing on the stack.
void CreateHeadersMetatable(lua_State* L);
// Pushes the value of a request property; false (nothing pushed) for a key
// that names none.
bool PushRequestProperty(lua_State* L, const SServerHandle& h, const char* key, std::size_t len);

// The engine's request callback: runs the handler and hands over its answer.
// It needs kHandlerCallSlots above the top of the stack, which a poll makes
// once for the requests of its pass.
void HandleRequest(CExchange& exchange) noexcept;
constexpr int kHandlerCallSlots = 4;
// The engine is done with a body the handler returned.
void ReleaseBody(void* serverParam, int token) noexcept;

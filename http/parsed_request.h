// A request as its handler reads it: views into the bytes of the one
// connection it came on. It lives in that connection's request record
// (http/connection.h) and nowhere else, so no other connection's parse can
// overwrite it while it waits for its body.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/request_parser.h"
#include "http/request_target.h"

// What a request is: an HTTP request (or a frame on a server without
// WebSocket), or a WebSocket message of either type.
enum class EMessageType : std::uint8_t { kNone, kText, kBinary };

struct SRequest {
  SRequestHead head;
  STarget target;
  std::string_view content;
  // The head's views are not made yet, or no longer good: CExchange makes
  // them again from the head's bytes on first use.
  bool headPending = false;
  // The target is split on first use too: a handler that never reads uri or
  // query_string pays nothing for it. Cleared with each parse of the head.
  bool targetSplit = false;
  // For a WebSocket text message the content was found to be UTF-8 as it came.
  EMessageType message = EMessageType::kNone;
};

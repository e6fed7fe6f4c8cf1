// Runs the WebSocket protocol over arbitrary client bytes, fed in pieces the
// first input byte chooses, the way a connection's input grows: fragments,
// control frames between them, close codes and UTF-8 across fragments.
// Every answer the session writes must itself be a well-formed server frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/websocket_frame.h"
#include "http/websocket_session.h"

namespace {

void CheckAnswers(const std::string& out) {
  std::size_t at = 0;
  while (at < out.size()) {
    SWebSocketFrame f;
    const long n = DecodeWebSocketFrame(reinterpret_cast<const unsigned char*>(out.data()) + at, out.size() - at, &f);
    if (n <= 0 || f.masked || !f.fin || f.opcode < kOpClose || f.payloadLength > 125) std::abort();
    at += std::size_t(n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = data[0] ? data[0] : 4096;
  ++data;
  --size;
  CWebSocketSession session;
  std::string in;
  std::string out;
  std::size_t fed = 0;
  std::size_t messages = 0;
  for (;;) {
    for (;;) {
      const SWebSocketStep s = session.Next(reinterpret_cast<unsigned char*>(in.data()), in.size(), out);
      if (s.kind == EWebSocketStep::kIncomplete) break;
      if (s.consumed > in.size()) std::abort();
      if (s.kind == EWebSocketStep::kMessage) messages += s.message.size() + 1;
      in.erase(0, s.consumed);
      if (s.kind == EWebSocketStep::kClose) {
        if (!session.Closed()) std::abort();
        CheckAnswers(out);
        return 0;
      }
    }
    if (fed == size) break;
    const std::size_t n = size - fed < step ? size - fed : step;
    in.append(reinterpret_cast<const char*>(data) + fed, n);
    fed += n;
  }
  CheckAnswers(out);
  return messages == std::size_t(-1);
}

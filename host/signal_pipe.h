// Stop and reload requests arrive as signals. The handler only writes the
// signal's number to a pipe (write is async-signal-safe), and the main
// thread reads it there: no other work ever runs in signal context. A
// handler, unlike a blocked mask, is not inherited by what scripts execute.
#pragma once

class CSignalPipe {
 public:
  // Catches SIGTERM, SIGINT and SIGHUP from now on. False when the pipe or
  // a handler cannot be set up. One per process.
  bool Open();
  int Fd() const;
  // The next signal caught, 0 when none is waiting.
  int Take();
};

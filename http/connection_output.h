// Writing a connection's queued output: its own bytes, and between them a
// body held where its owner made it and frames shared with other connections.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "http/connection.h"

// One gathering send of what is queued, in order: the output up to a held
// body, the body from where it lies, the output up to each shared frame,
// the frame, and the output after the last. As send(2) returns.
ssize_t SendQueued(const SConnection& c);
// Advances past n bytes sent; a held body or a shared frame that is sent
// whole is let go at once.
void TakeSent(SConnection& c, std::size_t n);

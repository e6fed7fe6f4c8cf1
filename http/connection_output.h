// Writing a connection's queued output: its own bytes, and between them a
// body held where its owner made it.
#pragma once

#include <cstddef>
#include <sys/types.h>

#include "http/connection.h"

// One gathering send of what is queued: the output up to a held body, the
// body from where it lies, and the output after it. As send(2) returns.
ssize_t SendQueued(const SConnection& c);
// Advances past n bytes sent; a held body that is sent whole is let go at once.
void TakeSent(SConnection& c, std::size_t n);

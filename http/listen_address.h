// The listening text of a server ("8080" or "127.0.0.1:8080") and its socket.
#pragma once

#include <netinet/in.h>

// Accepts exactly a decimal port 0..65535, or a dotted IPv4 address, a colon
// and such a port; a bare port means every IPv4 address.
bool ParseListeningText(const char* text, sockaddr_in* out);

// A non-blocking listening socket with address reuse and a backlog of 128, or -1.
int OpenListeningSocket(const sockaddr_in& address);

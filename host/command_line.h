// What the command line asks for. With no argument, qxhost serves.
#pragma once

#include <string>

enum class ERunMode {
  Serve,    // read qxhost.conf and run its servers (no argument)
  Check,    // read qxhost.conf and compile each server's module, run nothing
  Help,
  Version,
};

struct SCommandLine {
  ERunMode m_mode = ERunMode::Serve;
  std::string m_directory;  // changed to before anything is read; empty: stay
};

// Reads argv. On a usage error returns false with a one-line reason (no line end).
bool ParseCommandLine(int argc, const char* const* argv, SCommandLine& line, std::string& error);

// The --help text, line ends included.
const char* UsageText();

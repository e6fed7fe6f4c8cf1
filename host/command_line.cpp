/*
 * Turns argv into one run mode and an optional directory. The loop only notes which options occur
 * and the mode is picked after the last argument, so option order does not matter and a bad
 * argument fails the parse even beside --help.
 */
#include "host/command_line.h"

#include <string_view>

bool ParseCommandLine(int argc, const char* const* argv, SCommandLine& line, std::string& error) {
  bool help = false;
  bool version = false;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg == "--check" || arg == "-t") {
      check = true;
    } else if (arg == "-C" || arg == "--directory") {
      // An empty value is refused because an empty m_directory means staying put.
      if (i + 1 == argc || argv[i + 1][0] == '\0') {
        error = "option '" + std::string(arg) + "' needs a directory";
        return false;
      }
      // The increment consumes the value, so "-C --check" names a directory called "--check". A
      // later directory option replaces an earlier one.
      line.m_directory = argv[++i];
    } else if (arg.starts_with("--directory=") && arg.size() > 12) {
      // The prefix is 12 characters long: "--directory=/srv" yields "/srv", while a bare
      // "--directory=" falls through to the unknown-argument error.
      line.m_directory = arg.substr(12);
    } else {
      error = "unknown argument '" + std::string(arg) + "'";
      return false;
    }
  }
  // Asking for help or the version never does anything else.
  line.m_mode = help ? ERunMode::Help : version ? ERunMode::Version : check ? ERunMode::Check : ERunMode::Serve;
  return true;
}

const char* UsageText() {
  return "usage: qxhost [-C DIR] [--check]\n"
         "Runs the HTTP servers that qxhost.conf in the working directory names.\n"
         "\n"
         "  -C, --directory DIR  change to DIR before reading qxhost.conf\n"
         "  -t, --check          read qxhost.conf and compile each server's script\n"
         "                       module without running it; exit 0 when all is well\n"
         "  -h, --help           show this text\n"
         "      --version        show the version\n"
         "\n"
         "Exit status: 0 when every server's script returned normally, 1 when the\n"
         "configuration could not be read or a script ended with an error, 2 on a\n"
         "usage error.\n";
}

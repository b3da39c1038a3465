// The program's command line. Parsed once on the main thread at start-up.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>

namespace vemo {

struct CommandLine {
  std::string config_filename = "config.json";  // --config / -c
  bool enable_rx = false;                       // --enable_rx / -r (not in the help output)
  std::string environment = "PROD";             // --environment / -e: "QA", "UAT" or "PROD"
  bool headless = false;                        // --headless: no tray icon
  bool config_gui = true;                       // false with --nogui
  unsigned threads = 0;  // --threads: event-loop threads; 0: one per processor core
};

struct CommandLineResult {
  std::optional<CommandLine> options;  // set when the program should go on
  int exit_status = 0;                 // otherwise: how to end (0 after --help)
};

// Parses argv. Help and --version go to `out` (exit status 0); errors (unknown options, an environment
// other than QA, UAT or PROD) go to `err` and give a non-zero exit status.
CommandLineResult parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err);

}  // namespace vemo

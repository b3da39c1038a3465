/*
 * Builds a CLI11 parser for the program's options and runs it over argv. The result is either the
 * filled CommandLine or the exit status CLI11 picks after printing help, the version or an error.
 */
#include "app/command_line.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "base/constants.h"

namespace vemo {
namespace {

// Environment names are compared exactly.
std::string check_environment(const std::string& value) {
  // "prod" fails; the returned text is what CLI11 reports as the error.
  if (value == "QA" || value == "UAT" || value == "PROD") return {};
  return "unknown environment '" + value + "': use QA, UAT or PROD";
}

}  // namespace

CommandLineResult parse_command_line(int argc, const char* const* argv, std::ostream& out,
                                     std::ostream& err) {
  CommandLine cl;
  bool nogui = false;
  CLI::App app{"VemoStream: radio audio bridge", "vemostream"};
  app.add_option("-c,--config", cl.config_filename, "configuration filename")
      ->capture_default_str();
  app.add_flag("-r,--enable_rx", cl.enable_rx)->group("");
  app.add_option("-e,--environment", cl.environment, "Target Environment: QA, UAT, or PROD")
      ->capture_default_str()
      ->check(CLI::Validator(check_environment, "QA|UAT|PROD", "environment"));
  app.add_flag("--headless", cl.headless, "run without the tray icon");
  app.add_flag("--nogui", nogui, "do not serve the GUI");
  // Values outside 0 to 64, both inclusive, fail the parse.
  app.add_option("--threads", cl.threads,
                 "threads that carry the connections and UDP feeds (default: one per core)")
      ->check(CLI::Range(0u, 64u));
  app.set_version_flag("--version", std::string("vemostream ") + kVersion);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // app.exit() writes help and the version to out with status 0, and errors to err with a
    // non-zero status.
    return {std::nullopt, app.exit(e, out, err)};
  }
  // --nogui is stored inverted.
  cl.config_gui = !nogui;
  return {cl, 0};
}

}  // namespace vemo

/*
 * Turns a StartupFacts into start-up log lines: startup_summary builds the INFO lines and
 * endpoint_warnings the WARNING lines. log_startup_summary logs the first set, then the second.
 * Each environment variable is named through variable(), so every line names the exact suffixed
 * variable a user would set.
 */
#include "app/startup_summary.h"

#include "base/constants.h"
#include "base/logging.h"

namespace vemo {
namespace {

// Appends the environment to the name, e.g. API_URL with environment QA gives API_URL_QA.
std::string variable(const std::string& name, const StartupFacts& facts) {
  return name + "_" + facts.environment;
}

std::string set_or_missing(const std::string& name, const std::string& value,
                           const StartupFacts& facts) {
  // Only emptiness is checked here, so an http URL still reads as set; endpoint_warnings is where
  // the scheme is judged.
  return variable(name, facts) + (value.empty() ? " missing" : " set");
}

bool starts_with(const std::string& text, const std::string& prefix) {
  // compare limits itself to the text's length, so a text shorter than the prefix compares unequal
  // rather than throwing.
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string gui_url(const std::string& interface, int port) {
  bool v6 = interface.find(':') != std::string::npos;
  std::string host = v6 ? "[" + interface + "]" : interface;
  return "http://" + host + ":" + std::to_string(port) + "/";
}

std::vector<std::string> startup_summary(const StartupFacts& facts) {
  const Endpoints& e = facts.endpoints;
  // Four lines in fixed order: version and environment, GUI address or GUI off, endpoint states
  // with the port number, then the channel count.
  return {
      std::string("VemoStream ") + kVersion + ", environment " + facts.environment,
      facts.gui ? "GUI at " + gui_url(facts.gui_interface, facts.gui_port) : "GUI off",
      "Endpoints: " + set_or_missing("API_URL", e.api_url, facts) + ", " +
          set_or_missing("AUDIO_SERVER_URL", e.audio_server_url, facts) + ", " +
          variable("AUDIO_SERVER_PORT", facts) + " " + std::to_string(e.audio_server_port),
      "Configured channels: " + std::to_string(facts.configured_channels),
  };
}

std::vector<std::string> endpoint_warnings(const StartupFacts& facts) {
  std::vector<std::string> lines;
  // Without an API key nothing is reported, even when both endpoints are missing.
  if (!facts.api_key) return lines;
  const std::string where = " in web/.env (" + facts.env_file + ")";
  const std::string api = variable("API_URL", facts);
  if (facts.endpoints.api_url.empty()) {
    lines.push_back(api + " is not set: the channel list cannot be fetched; set it" + where +
                    " to the https URL of the API, ending with /");
  } else if (!starts_with(facts.endpoints.api_url, "https://")) {
    lines.push_back(api + " is not an https URL: the channel list cannot be fetched; correct it" +
                    where);
  }
  if (facts.endpoints.audio_server_url.empty()) {
    lines.push_back(variable("AUDIO_SERVER_URL", facts) +
                    " is not set: channels cannot connect; set it" + where +
                    " to the audio server's host name");
  }
  return lines;
}

void log_startup_summary(const StartupFacts& facts) {
  // Summary lines are always logged before any warnings.
  for (const std::string& line : startup_summary(facts)) LOG_INFO("{}", line);
  for (const std::string& line : endpoint_warnings(facts)) LOG_WARNING("{}", line);
}

}  // namespace vemo

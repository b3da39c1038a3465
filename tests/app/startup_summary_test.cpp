/*
 * Tests startup_summary, which turns StartupFacts into four lines: version and environment, GUI
 * address, endpoint status and channel count. It also tests endpoint_warnings, which names each
 * unset or non-https endpoint variable together with the env file. facts builds a QA environment
 * with a fixed GUI address and port from the given API URL, audio server and key flag.
 */
#include "app/startup_summary.h"

#include <ostream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vemo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

StartupFacts facts(std::string api_url, std::string server, bool key) {
  StartupFacts f;
  f.environment = "QA";
  f.endpoints = {std::move(api_url), std::move(server), 8443};
  f.gui_interface = "127.0.0.1";
  f.gui_port = 8765;
  f.configured_channels = 3;
  f.api_key = key;
  f.env_file = "/opt/vemo/web/.env";
  return f;
}

TEST(StartupSummaryTest, SaysWhereEverythingIs) {
  // An empty audio server shows as missing, while the port is printed with its value.
  StartupFacts f = facts("https://api.example/", "", true);
  EXPECT_THAT(startup_summary(f),
              ElementsAre(std::string("VemoStream ") + VEMO_VERSION + ", environment QA",
                          "GUI at http://127.0.0.1:8765/",
                          "Endpoints: API_URL_QA set, AUDIO_SERVER_URL_QA missing, "
                          "AUDIO_SERVER_PORT_QA 8443",
                          "Configured channels: 3"));
  // With gui off, the second line no longer carries an address.
  f.gui = false;
  EXPECT_EQ(startup_summary(f)[1], "GUI off");
  f.gui = true;
  // An IPv6 interface is put in brackets inside the URL.
  f.gui_interface = "::1";
  EXPECT_EQ(startup_summary(f)[1], "GUI at http://[::1]:8765/");
}

// One warning scenario; expected holds one substring per warning line, in order.
struct WarningCase {
  const char* name;
  const char* api_url;
  const char* server;
  bool key;
  std::vector<std::string> expected;  // substrings, one per warning
};
// Shown by the test runner for a failing case.
void PrintTo(const WarningCase& c, std::ostream* os) { *os << c.name; }

class EndpointWarningTest : public ::testing::TestWithParam<WarningCase> {};

TEST_P(EndpointWarningTest, NamesTheVariableAndTheFile) {
  const WarningCase& c = GetParam();
  std::vector<std::string> lines = endpoint_warnings(facts(c.api_url, c.server, c.key));
  // The sizes are checked first so that the indexed loop below stays inside expected.
  ASSERT_THAT(lines, SizeIs(c.expected.size()));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(c.expected[i]));
    // Each warning names the env file both by its short form and by its full path.
    EXPECT_THAT(lines[i], HasSubstr("web/.env (/opt/vemo/web/.env)"));
  }
}

// no_key_no_warning shows that without an API key, missing endpoints raise no warnings;
// api_not_https shows that an http URL is flagged.
INSTANTIATE_TEST_SUITE_P(
    Cases, EndpointWarningTest,
    ::testing::Values(
        WarningCase{"all_set", "https://api.example/", "audio.example", true, {}},
        WarningCase{"no_key_no_warning", "", "", false, {}},
        WarningCase{"api_missing", "", "audio.example", true, {"API_URL_QA is not set"}},
        WarningCase{"api_not_https", "http://api.example/", "audio.example", true,
                    {"API_URL_QA is not an https URL"}},
        WarningCase{"both_missing", "", "", true,
                    {"API_URL_QA is not set", "AUDIO_SERVER_URL_QA is not set"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vemo

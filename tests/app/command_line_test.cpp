/*
 * Tests parse_command_line through a helper that prepends a program name and captures both output
 * streams. A table of argument lists checks the options that result, including the defaults for an
 * empty list. Other tests cover --help, --version and the refusal of unknown switches, missing
 * values and environment names outside the accepted three.
 */
#include "app/command_line.h"
#include "support/param_name.h"

#include <ostream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace vemo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Parsed {
  CommandLineResult result;
  std::string out, err;
};

// The argv pointers borrow from args, which stays alive until parse_command_line has returned.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "vemostream");
  std::vector<const char*> argv;
  for (auto& a : args) argv.push_back(a.c_str());
  std::ostringstream out, err;
  Parsed p{parse_command_line(static_cast<int>(argv.size()), argv.data(), out, err), "", ""};
  p.out = out.str();
  p.err = err.str();
  return p;
}

struct OptionCase {
  std::vector<std::string> args;
  std::string config_filename;
  bool enable_rx;
  std::string environment;
  bool headless;
  bool config_gui;
};
// Shown by the test runner for a failing case.
void PrintTo(const OptionCase& c, std::ostream* os) {
  *os << "arguments:";
  for (const auto& a : c.args) *os << ' ' << a;
}

class CommandLineTableTest : public ::testing::TestWithParam<OptionCase> {};

// A refused table row stops here and shows the error text, before any field is compared.
TEST_P(CommandLineTableTest, SetsTheOptions) {
  const auto& c = GetParam();
  Parsed p = parse(c.args);
  ASSERT_TRUE(p.result.options) << p.err;
  const CommandLine& o = *p.result.options;
  EXPECT_EQ(o.config_filename, c.config_filename);
  EXPECT_EQ(o.enable_rx, c.enable_rx);
  EXPECT_EQ(o.environment, c.environment);
  EXPECT_EQ(o.headless, c.headless);
  EXPECT_EQ(o.config_gui, c.config_gui);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTableTest,
    ::testing::Values(OptionCase{{}, "config.json", false, "PROD", false, true},
                      OptionCase{{"--config", "a.json"}, "a.json", false, "PROD", false, true},
                      OptionCase{{"-c", "b.json"}, "b.json", false, "PROD", false, true},
                      OptionCase{{"--config=c.json"}, "c.json", false, "PROD", false, true},
                      OptionCase{{"--enable_rx"}, "config.json", true, "PROD", false, true},
                      OptionCase{{"-r"}, "config.json", true, "PROD", false, true},
                      OptionCase{{"--environment", "QA"}, "config.json", false, "QA", false, true},
                      OptionCase{{"-e", "UAT"}, "config.json", false, "UAT", false, true},
                      OptionCase{{"--headless"}, "config.json", false, "PROD", true, true},
                      OptionCase{{"--nogui"}, "config.json", false, "PROD", false, false},
                      OptionCase{{"--headless", "--nogui", "-r", "-e", "QA", "-c", "x.json"},
                                 "x.json",
                                 true,
                                 "QA",
                                 true,
                                 false}),
    [](const auto& info) { return test::param_name(info.param.args); });

// --help writes to the output stream and returns no options with status 0; its text leaves out the
// receive switch.
TEST(CommandLineTest, HelpListsOptionsButNotTheReceiveSwitch) {
  Parsed p = parse({"--help"});
  EXPECT_FALSE(p.result.options);
  EXPECT_EQ(p.result.exit_status, 0);
  EXPECT_THAT(p.out, HasSubstr("configuration filename"));
  EXPECT_THAT(p.out, HasSubstr("Target Environment: QA, UAT, or PROD"));
  EXPECT_THAT(p.out, HasSubstr("--headless"));
  EXPECT_THAT(p.out, HasSubstr("--nogui"));
  EXPECT_THAT(p.out, Not(HasSubstr("enable_rx")));
  EXPECT_THAT(p.out, Not(HasSubstr("-r,")));
}

// The expected line is built from VEMO_VERSION, so the test follows the build's own version.
TEST(CommandLineTest, VersionIsPrintedAndEndsTheProgram) {
  Parsed p = parse({"--version"});
  EXPECT_FALSE(p.result.options);
  EXPECT_EQ(p.result.exit_status, 0);
  EXPECT_EQ(p.out, std::string("vemostream ") + VEMO_VERSION + "\n");
}

class BadCommandLineTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(BadCommandLineTest, IsRefusedWithAMessage) {
  Parsed p = parse(GetParam());
  EXPECT_FALSE(p.result.options);
  EXPECT_NE(p.result.exit_status, 0);
  EXPECT_FALSE(p.err.empty());
}

// Environment names are case-sensitive, so lowercase prod is refused, as is --config without a
// value.
INSTANTIATE_TEST_SUITE_P(Cases, BadCommandLineTest,
                         ::testing::Values(std::vector<std::string>{"--environment", "prod"},
                                           std::vector<std::string>{"-e", "DEV"},
                                           std::vector<std::string>{"--bogus"},
                                           std::vector<std::string>{"--config"}),
                         [](const auto& info) { return test::param_name(info.param); });

// The message quotes the rejected value and names the three accepted environments.
TEST(CommandLineTest, BadEnvironmentMessageNamesTheThree) {
  Parsed p = parse({"-e", "STAGING"});
  EXPECT_THAT(p.err, HasSubstr("STAGING"));
  EXPECT_THAT(p.err, HasSubstr("QA, UAT or PROD"));
}

}  // namespace
}  // namespace vemo

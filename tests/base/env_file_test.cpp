/*
 * Tests the .env reader. parse_env_text turns text into key-value entries and skips comments,
 * blank lines and malformed lines. load_env_file sets only the variables the process does not
 * already have, and returns nullopt for a missing file.
 */
#include "base/env_file.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

namespace vemo {
namespace {

TEST(EnvFileTest, ParsesAssignmentsAndSkipsTheRest) {
  const char* text =
      "# endpoints\n"
      "\n"
      "API_URL_QA=https://qa.example.invalid/\n"
      "  AUDIO_SERVER_URL_QA  =  audio.example.invalid  \r\n"
      "export AUDIO_SERVER_PORT_QA=8443\n"
      "DOUBLE=\"a b = c\"\n"
      "SINGLE='x # y'\n"
      "MISMATCHED=\"z'\n"
      "COMMENTED=value # note\n"
      "HASHED=a#b\n"
      "EMPTY=\n"
      "no equals sign here\n"
      "=no key\n"
      "LAST=no newline";
  // Keys and values are trimmed, and a trailing CR and a leading export are dropped. Matching
  // quotes are stripped and keep any # inside them, while mismatched quotes stay in the value. A #
  // starts a comment only after whitespace.
  EnvEntries expected = {{"API_URL_QA", "https://qa.example.invalid/"},
                         {"AUDIO_SERVER_URL_QA", "audio.example.invalid"},
                         {"AUDIO_SERVER_PORT_QA", "8443"},
                         {"DOUBLE", "a b = c"},
                         {"SINGLE", "x # y"},
                         {"MISMATCHED", "\"z'"},
                         {"COMMENTED", "value"},
                         {"HASHED", "a#b"},
                         {"EMPTY", ""},
                         {"LAST", "no newline"}};
  EXPECT_EQ(parse_env_text(text), expected);
}

TEST(EnvFileTest, ProcessEnvironmentWinsOverTheFile) {
  test::TempDir dir;
  auto file = dir / ".env";
  test::write_file(file,
                   "VEMO_ENV_TEST_SET=from-file\n"
                   "VEMO_ENV_TEST_NEW=first\n"
                   "VEMO_ENV_TEST_NEW=second\n");
  ::setenv("VEMO_ENV_TEST_SET", "from-process", 1);
  ::unsetenv("VEMO_ENV_TEST_NEW");

  // The new key is counted once although it appears twice, and its later line supplies the value.
  // The existing variable keeps the process's value.
  EXPECT_EQ(load_env_file(file), 1);
  EXPECT_STREQ(std::getenv("VEMO_ENV_TEST_SET"), "from-process");
  EXPECT_STREQ(std::getenv("VEMO_ENV_TEST_NEW"), "second");

  ::unsetenv("VEMO_ENV_TEST_SET");
  ::unsetenv("VEMO_ENV_TEST_NEW");
}

TEST(EnvFileTest, MissingFileGivesNothing) {
  test::TempDir dir;
  EXPECT_EQ(load_env_file(dir / "absent.env"), std::nullopt);
}

}  // namespace
}  // namespace vemo

/*
 * Checks that StderrToDebugLog, while in scope, sends text written to the stderr descriptor to the
 * log, by raw write or by stdio. Each line becomes one "Audio library: " message, and stderr
 * prints normally once the object is gone.
 */
#include "audio/startup_probe_quiet.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace vemo {
namespace {

TEST(StderrToDebugLogTest, LibraryChatterGoesToTheLogNotTheTerminal) {
  // The program's own sinks: a file, no console.
  test::TempDir dir;
  // A file sink and no console, so log messages themselves cannot land in the captured stderr.
  log::SetupOptions options;
  options.log_dir = dir / "logfiles";
  options.console = false;
  log::setup(options);
  test::LogCapture log;
  ::testing::internal::CaptureStderr();
  {
    StderrToDebugLog quiet;
    const char raw[] = "ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM cards.pcm.rear\n";
    ASSERT_EQ(::write(STDERR_FILENO, raw, sizeof raw - 1), static_cast<ssize_t>(sizeof raw - 1));
    // The leading newline adds no empty message.
    std::fprintf(stderr, "\nCannot connect to server socket err = No such file or directory");
  }
  std::fprintf(stderr, "after\n");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "after\n");
  EXPECT_TRUE(log.contains(
      "Audio library: ALSA lib pcm.c:2666:(snd_pcm_open_noupdate) Unknown PCM cards.pcm.rear"));
  EXPECT_TRUE(
      log.contains("Audio library: Cannot connect to server socket err = No such file or directory"));
  EXPECT_EQ(log.messages().size(), 2u) << log.text();
  log::reset_to_startup();
}

}  // namespace
}  // namespace vemo

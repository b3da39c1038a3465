// Keeps the sound libraries' own chatter off the terminal while the audio
// system starts: ALSA and JACK write their diagnostics (missing PCM
// definitions, no JACK server) straight to standard error. While an object
// of this class lives, standard error goes to a temporary file; when it ends,
// standard error is restored and every captured line is logged at DEBUG.
// Anything another thread writes to standard error meanwhile is captured too.
#pragma once

#include <cstdio>

namespace vemo {

class StderrToDebugLog {
 public:
  StderrToDebugLog();
  ~StderrToDebugLog();
  StderrToDebugLog(const StderrToDebugLog&) = delete;
  StderrToDebugLog& operator=(const StderrToDebugLog&) = delete;

 private:
  std::FILE* capture_ = nullptr;  // null: nothing was redirected
  int saved_fd_ = -1;
};

}  // namespace vemo

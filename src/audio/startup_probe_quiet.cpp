/*
 * Redirects file descriptor 2 to an anonymous temporary file for the object's lifetime, then
 * restores it and replays the captured text line by line into the debug log.
 */
#include "audio/startup_probe_quiet.h"

#ifdef _WIN32
#include <io.h>
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

#include <string>

#include "base/logging.h"

namespace vemo {

StderrToDebugLog::StderrToDebugLog() {
  // Flush first so text already buffered for the terminal is not written into the capture.
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  // If any step fails, capture_ stays null, the destructor does nothing and standard error is
  // untouched.
  if (!file) return;
  int saved = ::dup(STDERR_FILENO);
  if (saved < 0 || ::dup2(::fileno(file), STDERR_FILENO) < 0) {
    if (saved >= 0) ::close(saved);
    std::fclose(file);
    return;
  }
  capture_ = file;
  saved_fd_ = saved;
}

StderrToDebugLog::~StderrToDebugLog() {
  if (!capture_) return;
  std::fflush(stderr);
  ::dup2(saved_fd_, STDERR_FILENO);
  ::close(saved_fd_);
  std::rewind(capture_);
  char buffer[1024];
  std::string line;
  while (std::fgets(buffer, sizeof buffer, capture_)) {
    line += buffer;
    // A line longer than the buffer arrives in pieces; keep appending until its newline.
    if (line.back() != '\n') continue;
    line.pop_back();
    if (!line.empty()) LOG_DEBUG("Audio library: {}", line);
    line.clear();
  }
  if (!line.empty()) LOG_DEBUG("Audio library: {}", line);
  std::fclose(capture_);
}

}  // namespace vemo

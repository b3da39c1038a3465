// The one process-wide lock around changes of PULSE_SOURCE and PULSE_SINK.
//
// Lock order: this lock is always the innermost. While it is held, only
// environment changes and audio-library calls that read the environment
// (opening or closing a stream, asking the PulseAudio server) run; nothing
// that takes another lock of the program. It is recursive so that
// PortAudioSystem can take it around every stream open, whether or not the
// caller already holds it for a set-open-restore sequence.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vemo {

std::recursive_mutex& pulse_env_mutex();

// Sets an environment variable for its lifetime and restores the old value
// (or unsets it) when destroyed. Requires: pulse_env_mutex() is held for the
// whole lifetime.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_value_;
};

// A ScopedEnv together with the lock that guards it.
class LockedScopedEnv {
 public:
  LockedScopedEnv(std::string name, const std::string& value)
      : lock_(pulse_env_mutex()), env_(std::move(name), value) {}

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  ScopedEnv env_;
};

}  // namespace vemo

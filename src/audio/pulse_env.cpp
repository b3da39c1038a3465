/*
 * Sets an environment variable for a scope and puts back what was there. The constructor remembers
 * any earlier value before overwriting, and the destructor restores that value or removes the
 * variable.
 */
#include "audio/pulse_env.h"

#include <cstdlib>

namespace vemo {
namespace {

void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void unset_env(const std::string& name) {
#ifdef _WIN32
  // On Windows, _putenv_s with an empty value removes the variable rather than setting it to an
  // empty string.
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

}  // namespace

std::recursive_mutex& pulse_env_mutex() {
  // A function-local static is built on first call, thread-safely, so it exists before any use
  // whatever the initialisation order.
  static std::recursive_mutex mutex;
  return mutex;
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_value_ = old;
  set_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
  if (old_value_) {
    set_env(name_, *old_value_);
  } else {
    unset_env(name_);
  }
}

}  // namespace vemo

// The operations a page may call by name: name -> handler(args) -> result.
// Handlers run one at a time on the bridge's worker thread; a handler fails
// back to the page by throwing. add() may be called at any time (the program's
// top layer registers the built-in ones); handlers_mutex_ guards handlers_ and
// stop_tray_.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace vemo::gui {

class OperationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Operations {
 public:
  using Handler = std::function<Json(const Json& args)>;

  Operations() = default;

  // Adds or replaces an operation.
  void add(const std::string& name, Handler handler);
  bool contains(const std::string& name) const;
  std::vector<std::string> names() const;
  // Runs one operation; `args` is the list of arguments. Throws on failure,
  // OperationError for an unknown name.
  Json call(const std::string& name, const Json& args) const;

  // What ends the tray loop (set by the run mode in tray mode), for close_program.
  void set_stop_tray(std::function<void()> stop_tray);
  std::function<void()> stop_tray() const;

 private:
  mutable std::shared_mutex handlers_mutex_;  // guards handlers_, stop_tray_
  std::map<std::string, Handler> handlers_;
  std::function<void()> stop_tray_;
};

// The argument at `index`; throws OperationError when it is missing.
const Json& argument(const Json& args, std::size_t index);
// A threshold as a whole number: numbers truncated toward zero, texts must
// hold a decimal integer. Throws OperationError otherwise.
long long to_threshold(const Json& value);
// Flushes the log and ends the process at once with `status`.
[[noreturn]] void exit_now(int status);

}  // namespace vemo::gui

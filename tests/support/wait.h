// Waiting for an event with a deadline, for tests that must not rely on sleeps
// of exact length.
#pragma once

#include <chrono>
#include <functional>

namespace vemo::test {

// Polls `done` every few milliseconds until it holds or `timeout` passes.
// Returns its last value.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace vemo::test

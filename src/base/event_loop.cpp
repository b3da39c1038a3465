/*
 * Runs one io_context on a fixed pool of threads, kept busy by a work guard until stop(). Each
 * pool thread sets a thread-local flag, so on_loop_thread can tell loop threads from others.
 */
#include "base/event_loop.h"

#include "base/logging.h"

namespace vemo {
namespace {

thread_local bool t_on_loop_thread = false;

}  // namespace

bool EventLoop::on_loop_thread() { return t_on_loop_thread; }

EventLoop::EventLoop(unsigned threads) : ioc_(), work_(boost::asio::make_work_guard(ioc_)) {
  // hardware_concurrency may report 0; max keeps at least one thread.
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] {
      t_on_loop_thread = true;
      // A handler's exception must not end a loop thread: log it and go on.
      for (;;) {
        try {
          // run returns normally only once the context is stopped or out of work; after an
          // exception it is entered again so the thread keeps serving.
          ioc_.run();
          return;
        } catch (const std::exception& e) {
          LOG_EXCEPTION("Unhandled error on the event loop: {}", e.what());
        }
      }
    });
  }
}

EventLoop::~EventLoop() {
  stop();
  join();
}

EventLoop::Strand EventLoop::make_strand() { return boost::asio::make_strand(ioc_); }

void EventLoop::stop() {
  // Dropping the guard lets run return when idle, and stop makes it return now.
  work_.reset();
  ioc_.stop();
}

void EventLoop::join() {
  for (auto& t : threads_) {
    // Skipping the calling thread avoids a self-join, which would throw.
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace vemo

// The one io_context of the program and the small pool of threads that runs
// it. Connections, UDP sockets and timers live on it; each channel (and each
// UDP port) does its work on a strand of its own, so no lock is needed for
// state that only that strand touches. Blocking work (a sound card's read, a
// playback write) never runs here: it has threads of its own.
#pragma once

#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

namespace vemo {

class EventLoop {
 public:
  using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

  // `threads` 0: one per processor core (at least one).
  explicit EventLoop(unsigned threads = 0);
  // stop(), then joins the threads. Must not run on a loop thread.
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  boost::asio::io_context& context() { return ioc_; }
  boost::asio::any_io_executor executor() { return ioc_.get_executor(); }
  // A new strand on the loop.
  Strand make_strand();

  // Stops the context: the threads return and pending handlers are dropped
  // (their objects are destroyed with the context). Idempotent.
  void stop();
  // Joins the threads after stop(). Idempotent; never from a loop thread.
  void join();
  std::size_t thread_count() const { return threads_.size(); }
  // True on a thread of any event loop: a place that must not wait for work
  // that the loop itself has to do.
  static bool on_loop_thread();

 private:
  boost::asio::io_context ioc_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace vemo

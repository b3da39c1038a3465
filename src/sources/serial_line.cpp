/*
 * Wraps an asio serial port for CR-terminated text. Each coroutine arms a deadline timer that
 * cancels the port when it expires, then disarms it, and turns operation_aborted into a timeout
 * only when that deadline really passed. pending_ keeps the bytes read past a CR between read_line
 * calls. open, close and drain clear pending_. A generation counter and a weak_ptr to alive_ stop
 * earlier timer handlers from touching the port.
 */
#include "sources/serial_line.h"

#include <algorithm>
#include <memory>

#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace vemo {

namespace net = boost::asio;
using boost::system::error_code;
using boost::system::system_error;

std::string serial_error_text(const std::exception& e) {
  // For a system_error, only the code's message is returned, so the context text the throwing call
  // added is dropped.
  if (auto* se = dynamic_cast<const system_error*>(&e)) return se->code().message();
  return e.what();
}

SerialLine::SerialLine(Executor ex, std::size_t max_line)
    : port_(ex), deadline_(ex), pause_timer_(ex), max_line_(max_line) {}

void SerialLine::open(const std::string& name, unsigned baud_rate) {
  name_ = name;
  // Bytes left over from a port opened earlier must not become the start of a line on this one.
  pending_.clear();
  port_.open(name);
  try {
    port_.set_option(net::serial_port::baud_rate(baud_rate));
    port_.set_option(net::serial_port::character_size(8));
    port_.set_option(net::serial_port::parity(net::serial_port::parity::none));
    port_.set_option(net::serial_port::stop_bits(net::serial_port::stop_bits::one));
    port_.set_option(net::serial_port::flow_control(net::serial_port::flow_control::none));
  } catch (...) {
    // A port whose options cannot be set is closed before the rethrow, so is_open() is false after
    // a failed open.
    error_code ignored;
    port_.close(ignored);
    throw;
  }
}

void SerialLine::close() {
  error_code ignored;
  deadline_.cancel();
  pause_timer_.cancel();
  if (port_.is_open()) port_.close(ignored);
  pending_.clear();
}

void SerialLine::cancel() {
  error_code ignored;
  deadline_.cancel();
  pause_timer_.cancel();
  if (port_.is_open()) port_.cancel(ignored);
}

void SerialLine::arm_deadline(Duration timeout) {
  // The increment makes any handler from an earlier arm, if it is still queued, see a different
  // generation and return.
  std::uint64_t generation = ++deadline_generation_;
  deadline_passed_ = false;
  deadline_.expires_after(timeout);
  deadline_.async_wait([this, generation, alive = std::weak_ptr<int>(alive_)](error_code ec) {
    // An expiry already queued when this object went away finds alive expired.
    if (ec || alive.expired() || generation != deadline_generation_) return;
    // Only this generation's expiry sets the flag. disarm reports it, so an abort caused by
    // cancel() or close() is not taken for a timeout.
    deadline_passed_ = true;
    error_code ignored;
    if (port_.is_open()) port_.cancel(ignored);
  });
}

bool SerialLine::disarm_deadline() {
  ++deadline_generation_;
  deadline_.cancel();
  return deadline_passed_;
}

net::awaitable<void> SerialLine::write_line(std::string_view command, Duration timeout) {
  std::string line(command);
  line.push_back('\r');
  error_code ec;
  arm_deadline(timeout);
  co_await net::async_write(port_, net::buffer(line), net::redirect_error(net::use_awaitable, ec));
  bool timed_out = disarm_deadline();
  // Only an abort whose deadline fired becomes timed_out. An abort from cancel() stays
  // operation_aborted and is thrown as that.
  if (ec == net::error::operation_aborted && timed_out) ec = net::error::timed_out;
  if (ec) throw system_error(ec, "write to " + name_);
}

net::awaitable<SerialLine::LineRead> SerialLine::read_line(Duration timeout) {
  error_code ec;
  arm_deadline(timeout);
  // dynamic_buffer caps pending_ at max_line_. When it fills without a CR, read_until reports
  // not_found.
  std::size_t n = co_await net::async_read_until(port_, net::dynamic_buffer(pending_, max_line_),
                                                 '\r', net::redirect_error(net::use_awaitable, ec));
  bool timed_out = disarm_deadline();
  if (!ec) {
    // n counts up to and including the CR, so the text is n - 1 bytes, and the bytes after the CR
    // stay for the next call. For example, pending_ "AB\rCD" gives n = 3, text "AB" and pending_
    // "CD".
    LineRead read{ReadStatus::kLine, pending_.substr(0, n - 1)};
    pending_.erase(0, n);
    co_return read;
  }
  if (ec == net::error::not_found) {  // max_line_ bytes without a CR
    pending_.clear();
    co_return LineRead{ReadStatus::kTooLong, {}};
  }
  // pending_ is left as it is, so a partial line is completed by the next read.
  if (ec == net::error::operation_aborted && timed_out) co_return LineRead{ReadStatus::kTimeout, {}};
  throw system_error(ec, "read from " + name_);
}

net::awaitable<void> SerialLine::drain(Duration silence, Duration cap) {
  pending_.clear();
  auto end = std::chrono::steady_clock::now() + cap;
  char scratch[512];
  for (;;) {
    auto left = end - std::chrono::steady_clock::now();
    if (left <= Duration::zero()) co_return;
    error_code ec;
    // Each read waits at most `silence`, cut down to what is left of the cap. For example, silence
    // 1000 ms with 300 ms left waits 300 ms.
    arm_deadline(std::min<Duration>(silence, left));
    co_await port_.async_read_some(net::buffer(scratch), net::redirect_error(net::use_awaitable, ec));
    bool timed_out = disarm_deadline();
    // A timed-out read means quiet for `silence`, or the cap ran out. Either way the drain ends
    // normally.
    if (ec == net::error::operation_aborted && timed_out) co_return;
    if (ec) throw system_error(ec, "drain " + name_);
  }
}

net::awaitable<void> SerialLine::pause(Duration d) {
  pause_timer_.expires_after(d);
  error_code ec;
  // The error is captured rather than thrown, so a pause ended by cancel() returns normally.
  co_await pause_timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
}

}  // namespace vemo

// One serial port opened for line-oriented text: 8 data bits, no parity, one
// stop bit, no flow control, carriage-return line ends. Every operation is a
// coroutine on the executor given at construction and carries its own
// deadline, so a silent device never holds a caller longer than it asked for.
//
// Threads: all calls, cancel() included, on that executor (a strand when the
// executor's context runs on several threads).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/serial_port.hpp>
#include <boost/asio/steady_timer.hpp>

namespace vemo {

// The text of a failure of a serial operation, without the library's source
// location.
std::string serial_error_text(const std::exception& e);

class SerialLine {
 public:
  using Executor = boost::asio::any_io_executor;
  using Duration = std::chrono::steady_clock::duration;

  enum class ReadStatus { kLine, kTimeout, kTooLong };
  struct LineRead {
    ReadStatus status;
    std::string text;  // the line without its CR
  };

  SerialLine(Executor ex, std::size_t max_line);

  // Opens and configures the port. Throws boost::system::system_error.
  void open(const std::string& name, unsigned baud_rate);
  bool is_open() const { return port_.is_open(); }
  const std::string& name() const { return name_; }
  // Closes the port (if open); pending operations end with operation_aborted.
  void close();
  // Ends the pending operation, if any, with operation_aborted.
  void cancel();

  // Writes `command` followed by CR. Throws on failure or after `timeout`.
  boost::asio::awaitable<void> write_line(std::string_view command, Duration timeout);
  // Reads up to the next CR. kTimeout keeps what arrived for the next read;
  // kTooLong drops a line longer than max_line. Throws system_error when the
  // port fails, is closed or cancel() is called.
  boost::asio::awaitable<LineRead> read_line(Duration timeout);
  // Reads and discards until nothing arrives for `silence`, or `cap` passed.
  // Throws like read_line.
  boost::asio::awaitable<void> drain(Duration silence, Duration cap);
  // Waits for `d`; cancel() ends the wait early.
  boost::asio::awaitable<void> pause(Duration d);

 private:
  // Cancels the port's operations when the deadline passes; a generation
  // count makes a late expiry harmless.
  void arm_deadline(Duration timeout);
  bool disarm_deadline();  // true when the deadline had passed

  boost::asio::serial_port port_;
  boost::asio::steady_timer deadline_;
  boost::asio::steady_timer pause_timer_;
  const std::size_t max_line_;
  std::string name_;
  std::string pending_;  // bytes read beyond the last line
  std::uint64_t deadline_generation_ = 0;
  bool deadline_passed_ = false;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // seen by deadline handlers
};

}  // namespace vemo

/*
 * Tries the serial ports one at a time: it opens each one and asks for its model, and hands back
 * the first port that answers with a model line, still open. control.active points at the line
 * under test so that a stop from the owner cancels its pending write, read or pause.
 * control.stopping is checked between steps, so a stop ends the search without logging the
 * cancellation as a port failure.
 */
#include "sources/scanner_detect.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include "base/logging.h"
#include "sources/scanner_document.h"

namespace vemo {
namespace {

// The model of an answer "MDL,<model>[,...]"; nothing for any other answer.
std::optional<std::string> model_of(const std::string& answer, const std::string& port) {
  // Any answer that does not start with "MDL", an empty one included, means no scanner on this
  // port and logs nothing.
  if (!answer.starts_with("MDL")) return std::nullopt;
  std::size_t comma = answer.find(',');
  if (comma == std::string::npos) {
    LOG_WARNING("Malformed model answer \"{}\" on {}; port skipped", answer, port);
    return std::nullopt;
  }
  std::size_t end = answer.find(',', comma + 1);
  // The model is the text from the first comma to the second comma, or to the end. "MDL,ABC,1" and
  // "MDL,ABC" both give "ABC". "MDL," gives an empty model, which still counts as found.
  return answer.substr(comma + 1, end == std::string::npos ? std::string::npos : end - comma - 1);
}

// Runs the model query on an open line. True when it is a scanner.
boost::asio::awaitable<bool> probe(SerialLine& line, const ScannerTiming& timing,
                                   const ScannerControl& control) {
  // The line is written and then drained so that earlier output from the device does not come back
  // as the answer to "MDL".
  co_await line.write_line("PSI,0", timing.write_timeout);
  co_await line.pause(timing.settle);
  if (control.stopping) co_return false;
  co_await line.drain(timing.read_timeout, timing.detect_drain_cap);
  co_await line.pause(timing.settle);
  if (control.stopping) co_return false;
  co_await line.write_line("MDL", timing.write_timeout);
  SerialLine::LineRead read = co_await line.read_line(timing.read_timeout);
  std::string answer(trim_line(read.text));
  LOG_INFO("received_data {}", answer);
  if (auto model = model_of(answer, line.name())) {
    LOG_INFO("Found {} on {}", *model, line.name());
    co_return true;
  }
  if (control.stopping) co_return false;
  co_await line.pause(timing.settle);
  // A port that gave any other answer is drained once more before the caller closes it.
  co_await line.drain(timing.read_timeout, timing.detect_drain_cap);
  co_return false;
}

}  // namespace

boost::asio::awaitable<std::unique_ptr<SerialLine>> find_serial_port(
    SerialLine::Executor ex, const SerialPortEnumerator& ports, unsigned baud_rate,
    ScannerTiming timing, ScannerControl& control) {
  for (const std::string& name : find_serial_ports(ports)) {
    if (control.stopping) co_return nullptr;
    auto line = std::make_unique<SerialLine>(ex, timing.max_line);
    try {
      line->open(name, baud_rate);
    } catch (const std::exception& e) {
      LOG_WARNING("Unable to open serial port {}: {}; port skipped", name, serial_error_text(e));
      continue;
    }
    // Set before the probe so that stop() can cancel its pending I/O. It is reset right after,
    // before the line is closed or returned.
    control.active = line.get();
    bool found = false;
    try {
      found = co_await probe(*line, timing, control);
    } catch (const std::exception& e) {
      // During a stop the error comes from the cancellation itself, so it is not logged.
      if (!control.stopping) LOG_WARNING("Serial port {} failed: {}; port skipped", name, serial_error_text(e));
    }
    control.active = nullptr;
    // A port that answered is still closed, like any other, when a stop arrived meanwhile.
    if (found && !control.stopping) co_return line;
    line->close();
  }
  if (!control.stopping) {
    std::puts("no Uniden scanner found");
    std::fflush(stdout);
  }
  co_return nullptr;
}

}  // namespace vemo

// Finding a scanner among the serial ports, and the cancellation hook a
// search or a link shares with its owner.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "sources/scanner_timing.h"
#include "sources/serial_line.h"
#include "sources/serial_port_list.h"

namespace vemo {

// Owned by the scanner session, used on its strand only: stop() ends the
// operation of the line in use, and the search or link sees `stopping`.
struct ScannerControl {
  bool stopping = false;
  SerialLine* active = nullptr;

  void stop() {
    stopping = true;
    if (active) active->cancel();
  }
};

// Tries every port of find_serial_ports(ports) in order: "PSI,0", drain,
// "MDL", and an answer "MDL,<model>[,...]" marks the scanner; the port is
// returned open. A port that cannot be opened, fails, or answers anything else
// (a model line without a comma included) is logged and closed, and the search
// goes on. When no port answered, writes "no Uniden scanner found" to standard
// output and returns null; a stop returns null at once.
boost::asio::awaitable<std::unique_ptr<SerialLine>> find_serial_port(
    SerialLine::Executor ex, const SerialPortEnumerator& ports, unsigned baud_rate,
    ScannerTiming timing, ScannerControl& control);

}  // namespace vemo

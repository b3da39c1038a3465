// ListedPorts: a serial port enumerator that lists the names it was given.
#pragma once

#include <string>
#include <vector>

#include "sources/serial_port_list.h"

namespace vemo::test {

class ListedPorts final : public SerialPortEnumerator {
 public:
  explicit ListedPorts(std::vector<std::string> names) : names_(std::move(names)) {}
  std::vector<std::string> port_names() const override { return names_; }

 private:
  std::vector<std::string> names_;
};

}  // namespace vemo::test

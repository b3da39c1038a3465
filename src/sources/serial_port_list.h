// The system's serial ports. Enumeration sits behind SerialPortEnumerator so
// that the scanner's auto-detection can be run over pseudo-terminals in tests.
#pragma once

#include <string>
#include <vector>

namespace vemo {

class SerialPortEnumerator {
 public:
  virtual ~SerialPortEnumerator() = default;
  // Port names in the order the system reports them: Windows "COMn", a device
  // path, or a device's base name.
  virtual std::vector<std::string> port_names() const = 0;
};

// libserialport's enumeration (it lists USB, platform and PCI serial ports).
class SystemSerialPorts final : public SerialPortEnumerator {
 public:
  std::vector<std::string> port_names() const override;
  static const SystemSerialPorts& instance();
};

// Names as a port is opened and configured: "COMn" names unchanged, device
// paths unchanged, a base name such as "ttyUSB0" as "/dev/ttyUSB0".
std::vector<std::string> find_serial_ports(const SerialPortEnumerator& ports);
std::vector<std::string> find_serial_ports();

}  // namespace vemo

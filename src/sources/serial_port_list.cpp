/*
 * Lists serial ports through libserialport and turns their names into names a port can be opened
 * by. Going through the enumerator interface lets find_serial_ports run over any list of names.
 * The form without an argument uses one process-wide SystemSerialPorts.
 */
#include "sources/serial_port_list.h"

#include <libserialport.h>

#include "base/logging.h"

namespace vemo {

std::vector<std::string> SystemSerialPorts::port_names() const {
  std::vector<std::string> names;
  struct sp_port** list = nullptr;
  sp_return rc = sp_list_ports(&list);
  // When listing fails, the error is logged and an empty list is returned. sp_free_port_list is
  // not reached on this path.
  if (rc != SP_OK) {
    char* message = sp_last_error_message();
    LOG_ERROR("Unable to list serial ports: {}", message ? message : "error " + std::to_string(rc));
    sp_free_error_message(message);
    return names;
  }
  for (struct sp_port** p = list; *p; ++p) {
    if (const char* name = sp_get_port_name(*p)) names.emplace_back(name);
  }
  sp_free_port_list(list);
  return names;
}

const SystemSerialPorts& SystemSerialPorts::instance() {
  // A function-local static is built once, on the first call. C++ makes that initialisation
  // thread-safe.
  static const SystemSerialPorts ports;
  return ports;
}

std::vector<std::string> find_serial_ports(const SerialPortEnumerator& ports) {
  std::vector<std::string> names;
  for (std::string& name : ports.port_names()) {
    // A name containing "COM" anywhere, or starting with '/', is kept as it is. Any other name
    // gets "/dev/" put in front.
    if (name.find("COM") != std::string::npos || name.starts_with('/')) {
      names.push_back(std::move(name));
    } else {
      names.push_back("/dev/" + name);
    }
  }
  return names;
}

std::vector<std::string> find_serial_ports() {
  return find_serial_ports(SystemSerialPorts::instance());
}

}  // namespace vemo

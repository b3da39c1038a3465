// What a scanner shows, as read from one of its status documents: element
// name -> that element's attributes (name -> text). Plain data, replaced whole;
// the functions here are pure and may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/json.h"

namespace vemo {

using ScannerAttributes = std::map<std::string, std::string>;
using ScannerStatus = std::map<std::string, ScannerAttributes>;

// {"Property": {"Mute": "Unmute", ...}, ...}
Json to_json(const ScannerStatus& status);

// True when the scanner's audio is open: a Property element whose Mute is
// exactly "Unmute". No status, no Property, no Mute or any other value: muted.
bool scanner_unmuted(const ScannerStatus* status);

// The transmission's source name from the channel's radio_data_connection
// params (send_department_name, send_channel_name, send_uid; false unless
// true) and the status: department, then channel or talkgroup, then unit, each
// piece followed by one blank. The trailing blank is kept. Params that are not
// an object give "".
std::string scanner_source_name(const Json& params, const ScannerStatus& status);

// Where a channel finds the scanner's current status.
class ScannerStatusSource {
 public:
  virtual ~ScannerStatusSource() = default;
  // The latest status, or null when there is none or it is no longer being
  // renewed by the scanner. Any thread.
  virtual std::shared_ptr<const ScannerStatus> current_status() const = 0;
  // The same as the state record shows it: the status object, or null.
  Json scanner_info() const {
    auto status = current_status();
    return status ? to_json(*status) : Json();
  }
};

}  // namespace vemo

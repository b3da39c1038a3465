/*
 * Reads a ScannerStatus map in four ways: it turns the whole map into a nested JSON object,
 * decides muting from Property/Mute, picks a channel label, and builds a source name from boolean
 * params. The helpers attribute and flag return null or false when any piece is missing, so the
 * public functions never test for absent elements themselves.
 */
#include "sources/scanner_status.h"

#include <optional>

namespace vemo {
namespace {

// The pointer points into `status` and is valid only while that map lives.
const std::string* attribute(const ScannerStatus& status, const std::string& element,
                             const std::string& name) {
  auto e = status.find(element);
  if (e == status.end()) return nullptr;
  auto a = e->second.find(name);
  return a == e->second.end() ? nullptr : &a->second;
}

bool flag(const Json& params, const char* key) {
  auto it = params.find(key);
  // A key that is present but not a JSON boolean, such as the string "true" or the number 1,
  // counts as false.
  return it != params.end() && it->is_boolean() && it->get<bool>();
}

// The talkgroup, else the conventional channel, else the search frequency; an
// element that lacks every attribute this choice reads falls through.
std::optional<std::string> channel_piece(const ScannerStatus& status) {
  if (auto* v = attribute(status, "TGID", "Name")) return *v;
  if (auto* v = attribute(status, "TGID", "TGID")) return *v;
  if (auto* v = attribute(status, "ConvFrequency", "Name")) return *v;
  if (auto* v = attribute(status, "ConvFrequency", "Freq")) return *v;
  if (auto* v = attribute(status, "SrchFrequency", "Freq")) return *v;
  return std::nullopt;
}

}  // namespace

Json to_json(const ScannerStatus& status) {
  Json out = Json::object();
  for (const auto& [element, attributes] : status) {
    Json attrs = Json::object();
    for (const auto& [name, value] : attributes) attrs[name] = value;
    out[element] = std::move(attrs);
  }
  return out;
}

bool scanner_unmuted(const ScannerStatus* status) {
  if (!status) return false;
  const std::string* mute = attribute(*status, "Property", "Mute");
  return mute && *mute == "Unmute";
}

std::string scanner_source_name(const Json& params, const ScannerStatus& status) {
  std::string name;
  if (!params.is_object()) return name;
  // Each piece is followed by one space. For example, Department Name "Fire" and TGID Name
  // "Dispatch" give "Fire Dispatch ".
  auto add = [&](const std::string& piece) { name.append(piece).push_back(' '); };
  if (flag(params, "send_department_name")) {
    if (auto* v = attribute(status, "Department", "Name")) add(*v);
  }
  if (flag(params, "send_channel_name")) {
    if (auto piece = channel_piece(status)) add(*piece);
    // send_uid is read only inside the send_channel_name branch, so a unit name is added only when
    // channel names are sent too.
    if (flag(params, "send_uid")) {
      if (auto* v = attribute(status, "UnitID", "Name")) add(*v);
    }
  }
  return name;
}

}  // namespace vemo

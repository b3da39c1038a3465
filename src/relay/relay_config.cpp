/*
 * Turns a parsed JSON document into a RelayConfig, checking each field's type and range and
 * throwing ConfigError at the first problem found. Reader wraps one JSON object together with its
 * dotted path, and child() extends that path, so a nested failure reads like
 * "limits.floor_timeout_ms: must be from 100 to 600000". parse_relay_config reads the sections in
 * a fixed order, and channels come before members because read_member checks each channel id with
 * find_channel. load_relay_config reads the file's bytes and turns JSON syntax errors into
 * ConfigError as well.
 */
#include "relay/relay_config.h"

#include <fstream>
#include <limits>
#include <set>
#include <sstream>

namespace vemo::relay {
namespace {

namespace fs = std::filesystem;

// Reads typed values out of one JSON object and reports problems with the
// object's path ("limits", "members[2]").
class Reader {
 public:
  Reader(const Json& object, std::string path, const fs::path& file)
      : object_(object), path_(std::move(path)), file_(file) {
    // Because the constructor throws here, every Reader that exists afterwards wraps an object, so
    // find() is never called on an array or a scalar.
    if (!object_.is_object()) fail("", "must be an object");
  }

  // Path and key are joined with a dot, and each part is left out when empty. For example, path
  // "members[2]" and key "id" give "relay.json: members[2].id: what", while an empty path and key
  // give just "relay.json: what".
  [[noreturn]] void fail(const std::string& key, const std::string& what) const {
    std::string where = path_;
    if (!key.empty()) where += (where.empty() ? "" : ".") + key;
    throw ConfigError(file_.string() + ": " + (where.empty() ? "" : where + ": ") + what);
  }

  const Json* find(const std::string& key) const {
    auto it = object_.find(key);
    // An explicit null counts as absent, so "threads": null takes the default just as leaving the
    // key out does.
    if (it == object_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // The fallback applies only when the key is absent or null; a present empty string is returned
  // as it is.
  std::string text(const std::string& key, std::string fallback, bool required = false) const {
    const Json* v = find(key);
    if (!v) {
      if (required) fail(key, "missing");
      return fallback;
    }
    if (!v->is_string()) fail(key, "must be a text");
    return v->get<std::string>();
  }

  std::int64_t integer(const std::string& key, std::int64_t fallback, std::int64_t min,
                       std::int64_t max) const {
    const Json* v = find(key);
    if (!v) return fallback;
    // A value written as 8443.0 is a JSON float, not an integer, so it is rejected here rather
    // than truncated.
    if (!v->is_number_integer()) fail(key, "must be a whole number");
    auto n = v->get<std::int64_t>();
    if (n < min || n > max) {
      fail(key, "must be from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return n;
  }

  const Json& list(const std::string& key, bool required) const {
    // The shared static empty array lets an absent optional list be returned by reference like a
    // present one, so callers can loop over it without a special case.
    static const Json empty = Json::array();
    const Json* v = find(key);
    if (!v) {
      if (required) fail(key, "missing");
      return empty;
    }
    if (!v->is_array()) fail(key, "must be a list");
    return *v;
  }

  Reader child(const Json& value, const std::string& name) const {
    // The top-level reader has an empty path, so its children get "listen[0]" rather than
    // ".listen[0]".
    return Reader(value, path_.empty() ? name : path_ + "." + name, file_);
  }

 private:
  // These are references: a Reader must not outlive the Json value or the path it was built from.
  const Json& object_;
  std::string path_;
  const fs::path& file_;
};

// A relative name is taken from the configuration file's directory, not from the working
// directory. For example, "certs/a.pem" in /etc/vemo/relay.json becomes /etc/vemo/certs/a.pem. An
// empty name stays empty, which means "generate".
fs::path resolve(const fs::path& file, const std::string& name) {
  if (name.empty()) return {};
  fs::path p(name);
  return p.is_absolute() ? p : file.parent_path() / p;
}

ChannelConfig read_channel(const Reader& r) {
  ChannelConfig c;
  c.id = r.text("id", "", true);
  if (c.id.empty() || c.id.find_first_of("/?# ") != std::string::npos) {
    r.fail("id", "must be a non-empty text without '/', '?', '#' or spaces");
  }
  c.name = r.text("name", c.id);
  c.description = r.text("description", "");
  std::string floor = r.text("floor", "single");
  if (floor == "single") {
    c.floor = FloorMode::single;
  } else if (floor == "mix") {
    c.floor = FloorMode::mix;
  } else {
    r.fail("floor", "must be \"single\" or \"mix\"");
  }
  return c;
}

MemberConfig read_member(const Reader& r, std::size_t index, const RelayConfig& config) {
  MemberConfig m;
  // Without an explicit id, a member's id is its position plus one, so the third entry gets 3; the
  // minimum of 1 keeps ids nonzero. An explicit id that equals a default id is caught by the
  // duplicate check in parse_relay_config.
  m.id = static_cast<std::uint32_t>(
      r.integer("id", static_cast<std::int64_t>(index + 1), 1, std::numeric_limits<std::uint32_t>::max()));
  m.name = r.text("name", "member " + std::to_string(m.id));
  m.api_key = r.text("api_key", "", true);
  if (m.api_key.size() < kMinApiKeyLength) {
    r.fail("api_key", "must have at least " + std::to_string(kMinApiKeyLength) + " characters");
  }
  const Json& channels = r.list("channels", true);
  for (std::size_t i = 0; i < channels.size(); ++i) {
    std::string key = "channels[" + std::to_string(i) + "]";
    if (!channels[i].is_string()) r.fail(key, "must be a text");
    auto id = channels[i].get<std::string>();
    // "*" is stored as an entry of its own; may_use() treats it as a match for any channel.
    if (id != "*" && !config.find_channel(id)) r.fail(key, "unknown channel \"" + id + "\"");
    m.channels.push_back(id);
  }
  return m;
}

}  // namespace

// This is a linear scan. parse_relay_config also calls it once per new channel to detect
// duplicates, and kMaxChannels bounds that cost.
const ChannelConfig* RelayConfig::find_channel(const std::string& id) const {
  for (const auto& c : channels) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

const MemberConfig* RelayConfig::find_member_by_key(const std::string& api_key) const {
  // An empty key never matches. Parsed members cannot have one anyway, because a key needs at
  // least kMinApiKeyLength characters.
  if (api_key.empty()) return nullptr;
  for (const auto& m : members) {
    if (m.api_key == api_key) return &m;
  }
  return nullptr;
}

bool RelayConfig::may_use(const MemberConfig& member, const std::string& channel_id) {
  for (const auto& c : member.channels) {
    if (c == "*" || c == channel_id) return true;
  }
  return false;
}

RelayConfig parse_relay_config(const Json& doc, const fs::path& file) {
  Reader top(doc, "", file);
  RelayConfig config;
  config.file = file;

  const Json& listen = top.list("listen", false);
  for (std::size_t i = 0; i < listen.size(); ++i) {
    Reader r = top.child(listen[i], "listen[" + std::to_string(i) + "]");
    ListenConfig l;
    l.address = r.text("address", l.address);
    l.port = static_cast<std::uint16_t>(r.integer("port", l.port, 0, 65535));
    config.listen.push_back(l);
  }
  // With no "listen" entries, the relay listens on a single default ListenConfig.
  if (config.listen.empty()) config.listen.push_back(ListenConfig{});

  const Json& names = top.list("server_names", false);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!names[i].is_string() || names[i].get<std::string>().empty()) {
      top.fail("server_names[" + std::to_string(i) + "]", "must be a non-empty text");
    }
    config.server_names.push_back(names[i].get<std::string>());
  }
  if (config.server_names.empty()) config.server_names = {"localhost", "127.0.0.1", "::1"};

  if (const Json* tls = top.find("tls")) {
    Reader r = top.child(*tls, "tls");
    config.cert_file = resolve(file, r.text("cert_file", ""));
    config.key_file = resolve(file, r.text("key_file", ""));
    // Giving exactly one of the two files is an error; leaving both empty lets prepare_tls()
    // generate them.
    if (config.cert_file.empty() != config.key_file.empty()) {
      r.fail("", "cert_file and key_file go together (give both, or neither to generate them)");
    }
  }

  config.threads = static_cast<int>(top.integer("threads", config.threads, 1, 64));
  config.log_level = top.text("log_level", config.log_level);

  // The whole "limits" section is optional, and each field falls back to its Limits default. For
  // example, max_message_bytes must lie between 256 and 1 << 20 (1048576).
  if (const Json* limits = top.find("limits")) {
    Reader r = top.child(*limits, "limits");
    Limits& l = config.limits;
    l.login_timeout = std::chrono::milliseconds(
        r.integer("login_timeout_ms", l.login_timeout.count(), 50, 60'000));
    l.floor_timeout = std::chrono::milliseconds(
        r.integer("floor_timeout_ms", l.floor_timeout.count(), 100, 600'000));
    l.max_message_bytes = static_cast<std::size_t>(
        r.integer("max_message_bytes", static_cast<std::int64_t>(l.max_message_bytes), 256, 1 << 20));
    l.max_connections = static_cast<std::size_t>(
        r.integer("max_connections", static_cast<std::int64_t>(l.max_connections), 1, 100'000));
    l.max_queue_messages = static_cast<std::size_t>(
        r.integer("max_queue_messages", static_cast<std::int64_t>(l.max_queue_messages), 1, 100'000));
    l.max_queue_bytes = static_cast<std::size_t>(
        r.integer("max_queue_bytes", static_cast<std::int64_t>(l.max_queue_bytes), 1024, 64 << 20));
  }

  const Json& channels = top.list("channels", true);
  if (channels.size() > kMaxChannels) top.fail("channels", "more than " + std::to_string(kMaxChannels));
  for (std::size_t i = 0; i < channels.size(); ++i) {
    std::string path = "channels[" + std::to_string(i) + "]";
    ChannelConfig c = read_channel(top.child(channels[i], path));
    // The check runs before push_back, so the new channel is only compared with earlier ones.
    if (config.find_channel(c.id)) top.fail(path + ".id", "duplicate channel \"" + c.id + "\"");
    config.channels.push_back(std::move(c));
  }

  const Json& members = top.list("members", true);
  if (members.size() > kMaxMembers) top.fail("members", "more than " + std::to_string(kMaxMembers));
  // These two sets detect duplicate ids and duplicate keys across all members, including ids that
  // were assigned by position.
  std::set<std::uint32_t> ids;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::string path = "members[" + std::to_string(i) + "]";
    MemberConfig m = read_member(top.child(members[i], path), i, config);
    if (!ids.insert(m.id).second) top.fail(path + ".id", "duplicate member id " + std::to_string(m.id));
    // The message must not show the key itself.
    if (!keys.insert(m.api_key).second) top.fail(path + ".api_key", "the same key as an earlier member");
    config.members.push_back(std::move(m));
  }
  return config;
}

RelayConfig load_relay_config(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw ConfigError(file.string() + ": cannot be read");
  std::stringstream text;
  text << in.rdbuf();
  Json doc;
  try {
    doc = Json::parse(text.str());
  } catch (const Json::parse_error& e) {
    // nlohmann's text names the line and column of the failure.
    throw ConfigError(file.string() + ": not valid JSON: " + e.what());
  }
  return parse_relay_config(doc, file);
}

}  // namespace vemo::relay

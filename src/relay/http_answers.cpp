/*
 * Builds the plain HTTP answers: answer_request() routes by method and path to the JSON channel
 * list, the Prometheus text or the HTML status page. The last two render the hub's per-channel
 * status together with the shared counter list, so both show the same counters.
 */
#include "relay/http_answers.h"

#include <fmt/format.h>

namespace vemo::relay {
namespace {

// Makes member and channel names safe inside HTML text and attributes, for example "<b>" becomes
// "&lt;b&gt;".
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Label values escape backslash, double quote and line feed.
std::string label_escape(const std::string& s) {
  // For example a"b becomes a\"b, which keeps the label value inside its quotes.
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + html_escape(n);
  // Names are joined with ", ", so {"a", "b"} gives "a, b"; an empty list shows "-".
  return out.empty() ? "-" : out;
}

std::size_t members_online(const std::vector<ChannelStatus>& channels) {
  std::size_t n = 0;
  for (const auto& c : channels) n += c.members.size();
  return n;
}

struct Counter {
  const char* name;
  const char* type;
  const char* help;
  std::uint64_t value;
};

std::vector<Counter> counters(const Metrics& m) {
  // Each counter is loaded on its own with relaxed order, so the list is not one consistent
  // snapshot.
  auto v = [](const std::atomic<std::uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {
      {"vemo_relay_connections_open", "gauge", "Open connections (all kinds).", v(m.connections_open)},
      {"vemo_relay_connections_refused_total", "counter", "Connections refused over the limit.", v(m.connections_refused)},
      {"vemo_relay_logins_total", "counter", "Successful logins.", v(m.logins_ok)},
      {"vemo_relay_logins_refused_total", "counter", "Refused or missing logins.", v(m.logins_refused)},
      {"vemo_relay_messages_received_total", "counter", "Messages received from members.", v(m.messages_in)},
      {"vemo_relay_packets_relayed_total", "counter", "Audio packets sent on to listeners.", v(m.packets_relayed)},
      {"vemo_relay_bytes_relayed_total", "counter", "Bytes sent on to listeners.", v(m.bytes_relayed)},
      {"vemo_relay_dropped_floor_total", "counter", "Messages not relayed: another member held the floor.", v(m.dropped_floor)},
      {"vemo_relay_dropped_invalid_total", "counter", "Messages not relayed: not a transmission message or packet.", v(m.dropped_invalid)},
      {"vemo_relay_dropped_slow_readers_total", "counter", "Connections closed because their queue was full.", v(m.dropped_slow_readers)},
      {"vemo_relay_queue_peak_bytes", "gauge", "Largest outgoing queue of any connection.", v(m.queue_peak_bytes)},
  };
}

}  // namespace

HttpAnswer channels_answer(const RelayConfig& config, const std::string& api_key) {
  const MemberConfig* member = config.find_member_by_key(api_key);
  // Covers an absent key as well when no member has an empty key.
  if (!member) return {401, "application/json", R"({"error": "unknown API key"})"};
  Json list = Json::array();
  for (const auto& c : config.channels) {
    // Channels the member may not use are left out instead of refused.
    if (!RelayConfig::may_use(*member, c.id)) continue;
    Json record = Json::object();
    record["id"] = c.id;
    record["name"] = c.name;
    record["description"] = c.description;
    list.push_back(std::move(record));
  }
  return {200, "application/json", list.dump(-1, ' ', true)};
}

std::string metrics_text(const std::vector<ChannelStatus>& channels, const Metrics& metrics) {
  std::string out;
  for (const auto& c : counters(metrics)) {
    // {0} is used three times, so each counter gives its HELP, TYPE and value lines under one
    // name.
    out += fmt::format("# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", c.name, c.help, c.type, c.value);
  }
  out += fmt::format("# HELP vemo_relay_members_online Members logged in, over all channels.\n"
                     "# TYPE vemo_relay_members_online gauge\nvemo_relay_members_online {}\n",
                     members_online(channels));
  out += "# HELP vemo_relay_channel_members Members logged in on a channel.\n"
         "# TYPE vemo_relay_channel_members gauge\n";
  for (const auto& c : channels) {
    // Doubled braces print as literal braces, giving lines such as
    // vemo_relay_channel_members{channel="ops"} 3.
    out += fmt::format("vemo_relay_channel_members{{channel=\"{}\"}} {}\n",
                       label_escape(c.channel->id), c.members.size());
  }
  out += "# HELP vemo_relay_channel_talkers Members transmitting on a channel.\n"
         "# TYPE vemo_relay_channel_talkers gauge\n";
  for (const auto& c : channels) {
    out += fmt::format("vemo_relay_channel_talkers{{channel=\"{}\"}} {}\n",
                       label_escape(c.channel->id), c.talkers.size());
  }
  return out;
}

std::string status_page(const std::vector<ChannelStatus>& channels, const Metrics& metrics) {
  // The refresh meta tag reloads the page every 5 seconds.
  std::string out =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" "
      "content=\"5\"><title>VemoStream relay</title>\n<style>body{font-family:sans-serif;margin:2em}"
      "table{border-collapse:collapse}td,th{border:1px solid #999;padding:4px 8px;text-align:left}"
      "</style></head><body>\n<h1>VemoStream relay</h1>\n";
  out += fmt::format("<p>Members online: {}</p>\n", members_online(channels));
  out += "<table><tr><th>Channel</th><th>Name</th><th>Floor</th><th>Online</th><th>Talking</th></tr>\n";
  for (const auto& c : channels) {
    out += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n",
                       html_escape(c.channel->id), html_escape(c.channel->name),
                       c.channel->floor == FloorMode::single ? "single" : "mix",
                       join_names(c.members), join_names(c.talkers));
  }
  out += "</table>\n<h2>Counters</h2>\n<table>\n";
  for (const auto& c : counters(metrics)) {
    // Counter names are constants from counters(), so they are not escaped.
    out += fmt::format("<tr><td>{}</td><td>{}</td></tr>\n", c.name, c.value);
  }
  out += "</table>\n<p><a href=\"/metrics\">/metrics</a></p>\n</body></html>\n";
  return out;
}

HttpAnswer answer_request(const std::string& method, const std::string& target,
                          const std::string& api_key, const RelayConfig& config, const Hub& hub,
                          const Metrics& metrics) {
  if (method != "GET") return {405, "text/plain; charset=utf-8", "method not allowed\n"};
  // The query is cut off: "/metrics?x=1" gives "/metrics", and a target without '?' stays whole.
  std::string path = target.substr(0, target.find('?'));
  // Matched by suffix, so any base prefix works, for example "/relay/apikey/channels".
  if (path.ends_with("/apikey/channels")) return channels_answer(config, api_key);
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8", metrics_text(hub.status(), metrics)};
  }
  if (path == "/" || path == "/status") {
    return {200, "text/html; charset=utf-8", status_page(hub.status(), metrics)};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

}  // namespace vemo::relay

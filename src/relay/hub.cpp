/*
 * Routes each member's messages to the other members of its channel: join() and leave() keep a
 * room's member list, while on_text() and on_binary() check a message, ask the room's Floor
 * whether it passes and hand it to each listener's deliver(). Each Room carries its own mutex, and
 * every change to members, floor and open transmissions happens under it. A member's last relayed
 * tx_start body is kept as open_tx, so a tx_end can be made up when the member leaves, is replaced
 * or loses the floor.
 */
#include "relay/hub.h"

#include <algorithm>

#include "relay/wire.h"

namespace vemo::relay {
namespace {

double unix_seconds_now() {
  using namespace std::chrono;
  // Wall-clock seconds, used only for the endTime of a made-up tx_end.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

OutgoingPtr text_message(std::string text) {
  return std::make_shared<const Outgoing>(Outgoing{true, std::move(text)});
}

}  // namespace

Hub::Hub(const RelayConfig& config, Metrics& metrics, Clock clock)
    : config_(config), metrics_(metrics), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
  // Rooms exist for configured channels only, so an unknown channel id finds no room and its
  // messages are ignored or counted invalid.
  for (const auto& c : config_.channels) rooms_.emplace(c.id, std::make_unique<Room>(c, config_.limits));
}

Hub::Room* Hub::room(const std::string& channel_id) {
  auto it = rooms_.find(channel_id);
  return it == rooms_.end() ? nullptr : it->second.get();
}

void Hub::relay(Room& r, std::uint64_t sender_id, const OutgoingPtr& message, bool packet) {
  for (auto& m : r.members) {
    if (m.peer->id() == sender_id) continue;
    m.peer->deliver(message);
    // The metrics count per listener: one packet sent to three listeners adds 3 packets and three
    // times its size in bytes.
    if (packet) metrics_.packets_relayed.fetch_add(1, std::memory_order_relaxed);
    metrics_.bytes_relayed.fetch_add(message->data.size(), std::memory_order_relaxed);
  }
}

void Hub::end_open_tx(Room& r, Member& member) {
  if (!member.open_tx) return;
  // Listeners would otherwise wait for an end that never comes.
  Json end = std::move(*member.open_tx);
  member.open_tx.reset();
  end["action"] = "tx_end";
  end["endTime"] = unix_seconds_now();
  relay(r, member.peer->id(), text_message(end.dump(-1, ' ', true)), false);
}

void Hub::join(const std::string& channel_id, std::shared_ptr<Peer> peer) {
  Room* r = room(channel_id);
  if (!r) return;
  std::shared_ptr<Peer> replaced;
  {
    std::lock_guard lock(r->mutex);
    auto same = std::find_if(r->members.begin(), r->members.end(), [&](const Member& m) {
      // Members are matched by configured member id, so a second login of the same member replaces
      // the first.
      return m.peer->member().id == peer->member().id;
    });
    if (same != r->members.end()) {
      replaced = same->peer;
      end_open_tx(*r, *same);
      r->floor.on_gone(replaced->id());
      r->members.erase(same);
    }
    r->members.push_back(Member{std::move(peer), std::nullopt});
  }
  // The kick runs after the lock is released; Connection::kick only posts to the old connection's
  // strand.
  if (replaced) replaced->kick();
}

void Hub::leave(const std::string& channel_id, const Peer& peer) {
  Room* r = room(channel_id);
  if (!r) return;
  std::lock_guard lock(r->mutex);
  auto it = std::find_if(r->members.begin(), r->members.end(),
                         [&](const Member& m) { return m.peer.get() == &peer; });
  if (it == r->members.end()) return;
  end_open_tx(*r, *it);
  r->floor.on_gone(peer.id());
  r->members.erase(it);
}

void Hub::on_text(const std::string& channel_id, const Peer& sender, std::string_view text) {
  metrics_.messages_in.fetch_add(1, std::memory_order_relaxed);
  Room* r = room(channel_id);
  auto tx = parse_tx_message(text, channel_id);
  if (!r || !tx) {
    metrics_.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto now = clock_();
  std::lock_guard lock(r->mutex);
  auto self = std::find_if(r->members.begin(), r->members.end(),
                           [&](const Member& m) { return m.peer.get() == &sender; });
  // A sender that is not or no longer in the room, for example one already replaced, is ignored
  // without a metric.
  if (self == r->members.end()) return;
  bool relayed = tx->action == TxAction::start ? r->floor.on_tx_start(sender.id(), now)
                                                : r->floor.on_tx_end(sender.id(), now);
  if (!relayed) {
    metrics_.dropped_floor.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // The relayed text is built from the parsed body and the sender's member id.
  auto message = text_message(relayed_tx_text(tx->body, sender.member().id));
  if (tx->action == TxAction::start) {
    if (r->floor.mode() == FloorMode::single) {
      // A holder that fell silent lost the floor: end its transmission.
      for (auto& m : r->members) {
        if (&m != &*self) end_open_tx(*r, m);
      }
    }
    // Stored only after the floor accepted it, so open_tx marks transmissions listeners actually
    // saw start.
    self->open_tx = std::move(tx->body);
  } else {
    self->open_tx.reset();
  }
  relay(*r, sender.id(), message, false);
}

void Hub::on_binary(const std::string& channel_id, const Peer& sender,
                    std::span<const std::uint8_t> data) {
  metrics_.messages_in.fetch_add(1, std::memory_order_relaxed);
  Room* r = room(channel_id);
  if (!r || !is_audio_packet(data)) {
    metrics_.dropped_invalid.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto now = clock_();
  std::lock_guard lock(r->mutex);
  if (!r->floor.on_packet(sender.id(), now)) {
    metrics_.dropped_floor.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto out = std::make_shared<Outgoing>();
  out->data.assign(reinterpret_cast<const char*>(data.data()), data.size());
  // The copy, not the received buffer, is stamped with the sender's member id before it goes to
  // the listeners.
  stamp_member_id({reinterpret_cast<std::uint8_t*>(out->data.data()), out->data.size()},
                  sender.member().id);
  relay(*r, sender.id(), out, true);
}

void Hub::clear() {
  for (auto& [id, r] : rooms_) {
    std::lock_guard lock(r->mutex);
    r->members.clear();
  }
}

std::vector<ChannelStatus> Hub::status() const {
  std::vector<ChannelStatus> out;
  for (const auto& c : config_.channels) {
    // Each configured channel got a room in the constructor, so this lookup finds one.
    const Room& r = *rooms_.find(c.id)->second;
    ChannelStatus s;
    s.channel = &c;
    std::lock_guard lock(r.mutex);
    for (const auto& m : r.members) {
      s.members.push_back(m.peer->member().name);
      if (m.open_tx) s.talkers.push_back(m.peer->member().name);
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vemo::relay

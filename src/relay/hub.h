// The relay's channels and the members logged in on them. A message from one
// member goes to every other member on the same channel, never back to the
// sender, with the sender's member id written in; floor control decides what
// is relayed. Each channel has its own lock; Peer::deliver() is called under
// it and must only queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/floor.h"
#include "relay/metrics.h"
#include "relay/relay_config.h"

namespace vemo::relay {

// One message on its way to listeners, shared by all of them.
struct Outgoing {
  bool text = false;
  std::string data;
};
using OutgoingPtr = std::shared_ptr<const Outgoing>;

// A logged-in connection as the hub sees it.
class Peer {
 public:
  explicit Peer(std::uint64_t id) : id_(id) {}
  virtual ~Peer() = default;
  std::uint64_t id() const { return id_; }
  // Set once at login, before join().
  const MemberConfig& member() const { return *member_; }
  void set_member(const MemberConfig& member) { member_ = &member; }
  // Queues a message; any thread, never blocks, never calls back into the hub.
  virtual void deliver(OutgoingPtr message) = 0;
  // Ends the connection (replaced by a newer login of the same member).
  virtual void kick() = 0;

 private:
  std::uint64_t id_;
  const MemberConfig* member_ = nullptr;
};

struct ChannelStatus {
  const ChannelConfig* channel = nullptr;
  std::vector<std::string> members;  // display names of those logged in
  std::vector<std::string> talkers;  // display names of those transmitting (relayed)
};

class Hub {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `config` and `metrics` must outlive the hub.
  Hub(const RelayConfig& config, Metrics& metrics, Clock clock = {});

  // Adds the peer to the channel (which exists and the member may use). An
  // earlier connection of the same member on the channel is kicked and removed.
  void join(const std::string& channel_id, std::shared_ptr<Peer> peer);
  // Removes the peer; an unfinished transmission of it is ended for the others.
  void leave(const std::string& channel_id, const Peer& peer);

  void on_text(const std::string& channel_id, const Peer& sender, std::string_view text);
  void on_binary(const std::string& channel_id, const Peer& sender,
                 std::span<const std::uint8_t> data);

  std::vector<ChannelStatus> status() const;
  // Forgets every member (the server's last step).
  void clear();

 private:
  struct Member {
    std::shared_ptr<Peer> peer;
    std::optional<Json> open_tx;  // its relayed tx_start, until its tx_end
  };
  struct Room {
    Room(const ChannelConfig& c, const Limits& limits)
        : config(c), floor(c.floor, limits.floor_timeout) {}
    const ChannelConfig& config;
    mutable std::mutex mutex;
    Floor floor;
    std::vector<Member> members;
  };

  Room* room(const std::string& channel_id);
  // Under the room's lock.
  void relay(Room& room, std::uint64_t sender_id, const OutgoingPtr& message, bool packet);
  // Sends listeners a tx_end for the member's unfinished transmission.
  void end_open_tx(Room& room, Member& member);

  const RelayConfig& config_;
  Metrics& metrics_;
  Clock clock_;
  std::map<std::string, std::unique_ptr<Room>, std::less<>> rooms_;  // fixed after construction
};

}  // namespace vemo::relay

// The talker aliases of the RTP input: source id -> the alias last announced
// for it. Bounded, so that a stream of made-up ids cannot grow it: it keeps the
// `capacity` ids stored or looked up most recently and forgets the least
// recently used one first. Lookups are hashed. Not thread-safe: the input's
// mutex guards it.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json.h"

namespace vemo {

class AliasMap {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit AliasMap(std::size_t capacity = kDefaultCapacity);
  AliasMap(const AliasMap&) = delete;
  AliasMap& operator=(const AliasMap&) = delete;

  // Stores or replaces the alias of `id`, which becomes the most recent.
  void store(const std::string& id, const std::string& alias);
  // The alias of `id`, which becomes the most recent; nothing when unknown.
  std::optional<std::string> find(const std::string& id);

  std::size_t size() const { return index_.size(); }
  std::size_t capacity() const { return capacity_; }
  // id -> alias, the least recent first.
  Json to_json() const;

 private:
  using Entries = std::list<std::pair<std::string, std::string>>;  // most recent first

  const std::size_t capacity_;
  Entries entries_;
  // Keys view the ids held in entries_, whose nodes never move.
  std::unordered_map<std::string_view, Entries::iterator> index_;
};

}  // namespace vemo

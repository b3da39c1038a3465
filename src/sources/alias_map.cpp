/*
 * Keeps the alias map as a list that is always ordered most recent first, plus a hash index from
 * each id to its list node. store and find splice the touched node to the front in constant time,
 * and eviction takes the node at the back. Index keys view the id string stored in the node
 * itself, so any entry must leave the index before its node is destroyed.
 */
#include "sources/alias_map.h"

#include <algorithm>

namespace vemo {

// A capacity of 0 is raised to 1, so a store after eviction always has room for the new entry.
AliasMap::AliasMap(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

void AliasMap::store(const std::string& id, const std::string& alias) {
  if (auto it = index_.find(id); it != index_.end()) {
    it->second->second = alias;
    entries_.splice(entries_.begin(), entries_, it->second);
    return;
  }
  if (index_.size() >= capacity_) {
    // The index entry goes first, because its key views the string inside the node that pop_back
    // destroys.
    index_.erase(entries_.back().first);
    entries_.pop_back();
  }
  entries_.emplace_front(id, alias);
  // The key views the node's own copy of the id, which stays put for as long as the node lives.
  index_.emplace(entries_.front().first, entries_.begin());
}

std::optional<std::string> AliasMap::find(const std::string& id) {
  auto it = index_.find(id);
  if (it == index_.end()) return std::nullopt;
  entries_.splice(entries_.begin(), entries_, it->second);
  return it->second->second;
}

Json AliasMap::to_json() const {
  Json out = Json::object();
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) out[it->first] = it->second;
  return out;
}

}  // namespace vemo

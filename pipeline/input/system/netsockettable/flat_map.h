// A hash map for the records of one socket-table reading: entries in a vector in the order they came, and
// an open-addressed index into it. Clearing keeps both allocations, so a table read every interval grows its
// memory once, to the size of the busiest reading, and a line costs no allocation after that. Nothing is
// ever removed; a reading is handed out by walking the entries.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace fernwick::pipeline::input::system::netsockettable {

template <typename Key, typename Value, typename Hash>
class FlatMap {
 public:
  using Entry = std::pair<Key, Value>;

  // Empties the map, with room for `expected` entries before it grows.
  void Reset(size_t expected) {
    entries_.clear();
    entries_.reserve(expected);
    size_t slots = 16;
    while (slots < 2 * expected) slots *= 2;
    if (slots_.size() < slots) slots_.resize(slots);
    std::fill(slots_.begin(), slots_.end(), 0);
  }

  // The value of `key`, made from Value{} when the key is new; the bool tells whether it is.
  std::pair<Value*, bool> Emplace(const Key& key) {
    if (2 * (entries_.size() + 1) > slots_.size()) Grow();
    uint32_t& slot = slots_[SlotOf(key)];
    if (slot != 0) return {&entries_[slot - 1].second, false};
    entries_.emplace_back(key, Value{});
    slot = static_cast<uint32_t>(entries_.size());
    return {&entries_.back().second, true};
  }

  const Value* Find(const Key& key) const {
    if (slots_.empty()) return nullptr;
    const uint32_t slot = slots_[SlotOf(key)];
    return slot == 0 ? nullptr : &entries_[slot - 1].second;
  }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const Entry& at(size_t i) const { return entries_[i]; }

 private:
  // The slot that holds `key`, or the empty slot where it goes.
  size_t SlotOf(const Key& key) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = Hash()(key) & mask;; i = (i + 1) & mask) {
      const uint32_t s = slots_[i];
      if (s == 0 || entries_[s - 1].first == key) return i;
    }
  }

  void Grow() {
    slots_.assign(slots_.empty() ? 16 : 2 * slots_.size(), 0);
    const size_t mask = slots_.size() - 1;
    for (size_t e = 0; e < entries_.size(); e++) {
      size_t i = Hash()(entries_[e].first) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(e + 1);
    }
  }

  std::vector<Entry> entries_;
  std::vector<uint32_t> slots_;  // 1 + the entry's index; 0 for an empty slot
};

}  // namespace fernwick::pipeline::input::system::netsockettable

// RecentKeys: the last few distinct keys met, for telling something once per object (a container, an actor,
// a pod) without keeping every object the process ever met. A key is forgotten once `kept` newer keys came
// after it; one met again before that stays where it was first added.
//
//   core::RecentKeys warned(256);
//   if (warned.Add(container)) log::Warn().Printf("... container {} ...", container);
//
// Used by one task at a time, or under its owner's lock: it is not synchronised.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace fernwick::core {

class RecentKeys {
 public:
  explicit RecentKeys(size_t kept) : kept_(kept) {}

  // Whether `key` is not among the keys kept; it is from now on, and the oldest is forgotten when that makes
  // one too many.
  bool Add(std::string_view key);
  bool Contains(std::string_view key) const { return keys_.find(key) != keys_.end(); }
  size_t size() const { return keys_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };

  size_t kept_;
  std::unordered_set<std::string, Hash, std::equal_to<>> keys_;
  // The keys in the order they were added, as views of the set's own strings (a node-based set does not
  // move them), oldest first.
  std::deque<std::string_view> order_;
};

}  // namespace fernwick::core

// The rows of a table in memory. Package-internal.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/database/value.h"

namespace fernwick::core::database {

// Rows keyed by the key cell's payload: a string key and a bytes key with the same bytes are the same row,
// which keeps the key cell of its latest put.
struct RowKeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view bytes) const { return std::hash<std::string_view>()(bytes); }
};
using Rows = std::unordered_map<std::string, KeyValuePair, RowKeyHash, std::equal_to<>>;

inline void PutRow(Rows& rows, Value key, Value value) {
  // A row put again (a position saved over and over) keeps its map key: no copy of the key bytes.
  if (auto it = rows.find(key.AsBytes()); it != rows.end()) {
    it->second = KeyValuePair{std::move(key), std::move(value)};
    return;
  }
  std::string bytes(key.AsBytes());
  rows.emplace(std::move(bytes), KeyValuePair{std::move(key), std::move(value)});
}

inline void DeleteRow(Rows& rows, std::string_view key) {
  auto it = rows.find(key);
  if (it != rows.end()) rows.erase(it);
}

}  // namespace fernwick::core::database

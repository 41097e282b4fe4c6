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
  std::string bytes(key.AsBytes());
  rows.insert_or_assign(std::move(bytes), KeyValuePair{std::move(key), std::move(value)});
}

inline void DeleteRow(Rows& rows, std::string_view key) {
  auto it = rows.find(key);
  if (it != rows.end()) rows.erase(it);
}

}  // namespace fernwick::core::database

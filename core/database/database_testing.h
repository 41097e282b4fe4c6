// Helpers of the database tests: raw file contents, encoded cells and opened databases.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "core/database/db.h"
#include "core/database/format.h"
#include "core/database/rows.h"
#include "core/database/value.h"
#include "testing/temp_dir.h"

namespace fernwick::core::database::testing {

// The names in a directory, sorted.
inline std::vector<std::string> Names(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

using TempDir = ::fernwick::testing::TempDir;

// Whether this process runs a thread besides the calling one. The child of a threaded process may wait for
// good on a lock (the allocator's) that another thread held at the fork: a test whose child does more than
// system calls forks only from a process of one thread, which every test run on its own is.
inline bool OtherThreadsRun() {
  auto threads = std::filesystem::directory_iterator("/proc/self/task");
  return std::distance(begin(threads), end(threads)) > 1;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline mode_t Mode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The encodings of the cells, one after another.
inline std::string Encode(std::initializer_list<Value> cells) {
  std::string out;
  for (const Value& cell : cells) EXPECT_TRUE(AppendCell(out, cell).ok());
  return out;
}

// A database file: the version byte, then the cells.
inline std::string File(std::initializer_list<Value> cells) {
  return std::string(1, kFormatVersion) + Encode(cells);
}

inline Value Put() { return ByteValue(kOpPut); }
inline Value Del() { return ByteValue(kOpDelete); }

// Rows as key bytes to value text, for comparisons.
using Texts = std::map<std::string, std::string>;

inline Texts TextsOf(const Rows& rows) {
  Texts texts;
  for (const auto& [key, row] : rows) texts[key] = std::string(row.Value.AsBytes());
  return texts;
}

inline Texts TextsOf(const std::vector<KeyValuePair>& rows) {
  Texts texts;
  for (const KeyValuePair& row : rows)
    texts[std::string(row.Key.AsBytes())] = std::string(row.Value.AsBytes());
  return texts;
}

constexpr Configuration kLargeLog{.CompactAt = 1 << 20};

inline std::unique_ptr<DB> Open(const TempDir& dir, Configuration configuration = kLargeLog,
                                Clock& clock = SystemClock()) {
  Result<std::unique_ptr<DB>> db = OpenWithConfiguration(dir.path(), configuration, clock);
  EXPECT_TRUE(db.ok()) << db.error().message();
  return db.ok() ? std::move(*db) : nullptr;
}

inline std::shared_ptr<Table> MustTable(DB& db, std::string_view name) {
  Result<std::shared_ptr<Table>> table = db.GetTable(name);
  EXPECT_TRUE(table.ok()) << table.error().message();
  return table.ok() ? *table : nullptr;
}

}  // namespace fernwick::core::database::testing

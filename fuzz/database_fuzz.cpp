// Table files and write-ahead logs are read back from disk, where a crash, a full disk or another program
// may have left any bytes. Reading them must never crash or reserve memory the bytes cannot fill, and what
// an opening repairs must read back the same.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "core/database/db.h"
#include "core/database/format.h"
#include "core/database/reader.h"

namespace {

using namespace fernwick::core;
using namespace fernwick::core::database;

// One directory for the whole run, on tmpfs when there is one: openings flush to disk.
const std::string& WorkDirectory() {
  // Never destroyed: the exit handler that removes it runs after static destructors.
  static const std::string* dir = [] {
    std::string base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    auto* path = new std::string(base + "/fernwick-database-fuzz-XXXXXX");
    if (::mkdtemp(path->data()) == nullptr) std::abort();
    std::atexit([] { std::filesystem::remove_all(WorkDirectory()); });
    return path;
  }();
  return *dir;
}

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every conversion of every cell, which must fail cleanly where it does not apply.
void Convert(const Value& cell) {
  (void)cell.AsString();
  (void)cell.AsInt64();
  (void)cell.AsUInt32();
  (void)cell.AsBool();
  if (Result<std::vector<Value>> elements = cell.AsArray(); elements.ok()) {
    for (const Value& element : *elements) Convert(element);
  }
}

std::map<std::string, std::string> Snapshot(const Table& table) {
  std::map<std::string, std::string> rows;
  for (const KeyValuePair& row : table.GetAll()) {
    Convert(row.Key);
    Convert(row.Value);
    rows[std::string(row.Key.AsBytes())] =
        std::string(1, static_cast<char>(row.Value.Type())).append(row.Value.AsBytes());
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool is_log : {false, true}) {
    Rows rows;
    StringSource source(input);
    (void)ApplyRecords(source, rows, is_log);
  }
  if (input.empty()) return 0;

  // The first byte splits the rest into a table file and its log, opened as start-up opens them.
  size_t split = std::min<size_t>(static_cast<uint8_t>(input[0]), input.size() - 1);
  std::string_view files = input.substr(1);
  const std::string& dir = WorkDirectory();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directory(dir);
  Write(dir + "/t.tbl", files.substr(0, split));
  Write(dir + "/t.tbl.l", files.substr(split));

  auto reader = OpenWithConfiguration(dir, {.CompactAt = 1 << 20, .ReadOnly = true});
  if (!reader.ok()) std::abort();
  if (auto table = (*reader)->GetTable("t"); table.ok()) (void)Snapshot(**table);

  auto db = OpenWithConfiguration(dir, {.CompactAt = 1 << 20});
  if (!db.ok()) std::abort();
  auto table = (*db)->GetTable("t");
  if (!table.ok()) return 0;
  std::map<std::string, std::string> opened = Snapshot(**table);
  if (!(*db)->Close().ok()) std::abort();

  // The repaired files hold exactly what the opening showed.
  auto again = OpenWithConfiguration(dir, {.CompactAt = 1 << 20});
  auto reopened = (*again)->GetTable("t");
  if (!reopened.ok() || Snapshot(**reopened) != opened) std::abort();
  return 0;
}

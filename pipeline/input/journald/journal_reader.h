// JournalReader: a thin reader over one open systemd journal directory (libsystemd's sd-journal).
//
//   FW_ASSIGN_OR_RETURN(std::unique_ptr<JournalReader> reader, OpenJournal("/var/log/journal"));
//   while (true) {
//     FW_ASSIGN_OR_RETURN(uint64_t moved, reader->Next());
//     if (moved == 0) break;                      // the end, for now; Wait for more
//     FW_ASSIGN_OR_RETURN(Entry entry, reader->GetEntry());
//   }
//   reader->Close();
//
// Each operation is one libsystemd call (a few for GetEntry) and adds no policy: a failure comes back as an
// error naming the libsystemd function and ending in the positive error number, and the reader stays open
// at whatever position libsystemd left. A reader is used by one task at a time, like the handle under it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/clock.h"
#include "core/error.h"
#include "core/result.h"
#include "pipeline/event_fields.h"

namespace fernwick::pipeline::input::journald {

// One journal entry.
struct Entry {
  uint64_t RealtimeUsec = 0;   // wall-clock time, microseconds since the Unix epoch
  uint64_t MonotonicUsec = 0;  // microseconds since the start of its boot
  std::string BootID;          // 32 lower-case hexadecimal digits
  std::string Cursor;          // as libsystemd gives it
  // Every data field by name; a name given twice keeps the value enumerated last. Values are bytes.
  std::unordered_map<std::string, std::string, FieldNameHash, std::equal_to<>> Fields;
};

class JournalReader {
 public:
  virtual ~JournalReader() = default;

  // Releases the journal; the reader is not used afterwards. Never fails.
  virtual core::Error Close() = 0;
  // The entry at the current position; only meaningful after a Next that moved.
  virtual core::Result<Entry> GetEntry() = 0;
  // Moves to the next entry: 1, or 0 at the end of the journal.
  virtual core::Result<uint64_t> Next() = 0;
  // Moves up to `skip` entries forward; the count actually moved.
  virtual core::Result<uint64_t> NextSkip(uint64_t skip) = 0;
  // Positions before the entry of that boot at or after those microseconds since the boot's start.
  virtual core::Error SeekMonotonicUsec(std::string_view boot_id, uint64_t usec) = 0;
  // Positions so that the next Next lands on the entry at that wall-clock time, or else the closest one
  // after it.
  virtual core::Error SeekRealTimeUsec(uint64_t usec) = 0;
  // Blocks until the journal changes or `timeout` passes (whole microseconds; less than one means 0).
  virtual core::Error Wait(core::Duration timeout) = 0;
  // Positions so that the next Next lands on the entry of that cursor, or else the closest one to it.
  virtual core::Error SeekCursor(std::string_view cursor) = 0;
  // Whether the current entry is the one of that cursor.
  virtual core::Result<bool> TestCursor(std::string_view cursor) = 0;
  // Fields up to this size (name, "=" and value) come back whole; libsystemd cuts larger ones at 64 KiB
  // unless told otherwise, and may return them whole anyway.
  virtual core::Error SetDataThreshold(size_t bytes) = 0;
};

// Opens every journal file in the directory `path`.
core::Result<std::unique_ptr<JournalReader>> OpenJournal(const std::string& path);

// What the journal input calls to get a reader for its directory: OpenJournal, or a fake in tests.
using ReaderFactory = std::function<core::Result<std::unique_ptr<JournalReader>>(const std::string& path)>;

}  // namespace fernwick::pipeline::input::journald

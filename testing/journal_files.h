// Real systemd journal files for tests and benchmarks, written by systemd-journal-remote from text in the
// journal export format, so no running journald is needed.
//
//   testing::JournalEntry e{.RealtimeUsec = 1'700'000'000'000'000, .MonotonicUsec = 5, .BootID = kBoot,
//                           .Fields = {{"MESSAGE", "hello"}, {"PRIORITY", "6"}}};
//   ASSERT_TRUE(testing::WriteJournal(dir.Path("a.journal"), {e}).ok());
//
// Writing to a file that exists appends to it, as journald does.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace fernwick::testing {

struct JournalEntry {
  uint64_t RealtimeUsec = 0;
  uint64_t MonotonicUsec = 0;
  std::string BootID;  // 32 lower-case hexadecimal digits
  // Data fields in order; a value with a line break or another control byte is written in the binary
  // (length-prefixed) form of the export format.
  std::vector<std::pair<std::string, std::string>> Fields;
};

// The boot id that test entries carry unless they say otherwise.
inline constexpr char kTestBootID[] = "0123456789abcdef0123456789abcdef";

// An entry of the test boot with only a MESSAGE; its monotonic time is derived from the realtime.
JournalEntry MessageEntry(uint64_t realtime_usec, std::string message);

// The entries in the journal export format.
std::string ExportFormat(const std::vector<JournalEntry>& entries);
// Appends one entry, with the blank line that ends it, to an export stream.
void AppendExportEntry(std::string& out, const JournalEntry& entry);

// Writes the entries into the journal file `path` (which must end in ".journal"), creating it or appending.
core::Error WriteJournal(const std::string& path, const std::vector<JournalEntry>& entries);
// As WriteJournal, from export-format text.
core::Error WriteJournalExport(const std::string& path, const std::string& export_text);

}  // namespace fernwick::testing

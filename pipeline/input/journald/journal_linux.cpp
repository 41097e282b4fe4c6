// The JournalReader over libsystemd's sd-journal.
#include <systemd/sd-id128.h>
#include <systemd/sd-journal.h>

#include <cstdlib>
#include <string>

#include "pipeline/input/journald/journal_reader.h"

namespace fernwick::pipeline::input::journald {
namespace {

// libsystemd answers a negative errno; messages end in the positive number.
core::Error CallFailed(std::string_view call, int r) { return core::Errorf("failed to {}: {}", call, -r); }

// Releases a string that libsystemd allocated, on every path out of the scope.
struct FreeOnExit {
  char* p = nullptr;
  ~FreeOnExit() { std::free(p); }
};

// Owns one sd_journal handle from construction until Close. A seek here only sets the place:
// sd-journal needs a following Next or NextSkip before GetEntry or TestCursor has a current entry
// to look at.
class journal final : public JournalReader {
 public:
  explicit journal(sd_journal* handle) : sdJournal(handle) {}
  ~journal() override { (void)Close(); }  // owners that care close first
  journal(const journal&) = delete;
  journal& operator=(const journal&) = delete;

  core::Error Close() override {
    if (sdJournal != nullptr) sd_journal_close(sdJournal);
    // Clearing the pointer turns a second Close, including the one from the destructor, into a
    // no-op instead of a double free.
    sdJournal = nullptr;
    return {};
  }

  core::Result<Entry> GetEntry() override;

  core::Result<uint64_t> Next() override {
    int r = sd_journal_next(sdJournal);
    if (r < 0) return CallFailed("sd_journal_next", r);
    // 1 after a step to the next entry, 0 at the end of the journal; the cast is sound because
    // negative results have already returned.
    return static_cast<uint64_t>(r);
  }

  core::Result<uint64_t> NextSkip(uint64_t skip) override {
    int r = sd_journal_next_skip(sdJournal, skip);
    if (r < 0) return CallFailed("sd_journal_next_skip", r);
    // The number of entries actually passed, which is less than skip when the journal ends first.
    return static_cast<uint64_t>(r);
  }

  core::Error SeekMonotonicUsec(std::string_view boot_id, uint64_t usec) override {
    sd_id128_t id;
    // The view need not end in a NUL, which the C call requires, hence the temporary string.
    if (int r = sd_id128_from_string(std::string(boot_id).c_str(), &id); r < 0) {
      return core::Errorf("failed to sd_id128_from_string = {} ({}): {}", usec, boot_id, -r);
    }
    if (int r = sd_journal_seek_monotonic_usec(sdJournal, id, usec); r < 0) {
      return core::Errorf("failed to sd_journal_seek_monotonic_usec = {} ({}): {}", usec, boot_id, -r);
    }
    return {};
  }

  core::Error SeekRealTimeUsec(uint64_t usec) override {
    if (int r = sd_journal_seek_realtime_usec(sdJournal, usec); r < 0) {
      return core::Errorf("failed to sd_journal_seek_realtime_usec = {}: {}", usec, -r);
    }
    return {};
  }

  core::Error Wait(core::Duration timeout) override {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
    // A negative count cast to unsigned would become a huge timeout, and -1 would mean waiting
    // without limit, so it is raised to 0. A timeout under one microsecond, such as 500ns, is
    // truncated to 0 as well and returns without blocking.
    int r = sd_journal_wait(sdJournal, usec > 0 ? static_cast<uint64_t>(usec) : 0);
    if (r < 0) return CallFailed("sd_journal_wait", r);
    return {};
  }

  core::Error SeekCursor(std::string_view cursor) override {
    if (int r = sd_journal_seek_cursor(sdJournal, std::string(cursor).c_str()); r < 0) {
      return CallFailed("sd_journal_seek_cursor", r);
    }
    return {};
  }

  core::Result<bool> TestCursor(std::string_view cursor) override {
    int r = sd_journal_test_cursor(sdJournal, std::string(cursor).c_str());
    if (r < 0) return CallFailed("sd_journal_test_cursor", r);
    return r > 0;
  }

  core::Error SetDataThreshold(size_t bytes) override {
    if (int r = sd_journal_set_data_threshold(sdJournal, bytes); r < 0) {
      return CallFailed("sd_journal_set_data_threshold", r);
    }
    return {};
  }

 private:
  sd_journal* sdJournal;  // owned; null once closed
};

core::Result<Entry> journal::GetEntry() {
  Entry entry;
  if (int r = sd_journal_get_realtime_usec(sdJournal, &entry.RealtimeUsec); r < 0) {
    return CallFailed("sd_journal_get_realtime_usec", r);
  }
  sd_id128_t boot_id;
  if (int r = sd_journal_get_monotonic_usec(sdJournal, &entry.MonotonicUsec, &boot_id); r < 0) {
    return CallFailed("sd_journal_get_monotonic_usec", r);
  }
  char boot_text[SD_ID128_STRING_MAX];
  // SD_ID128_STRING_MAX counts the closing NUL: 33 bytes give the 32 hex digits kept here.
  entry.BootID.assign(sd_id128_to_string(boot_id, boot_text), SD_ID128_STRING_MAX - 1);

  FreeOnExit cursor;
  if (int r = sd_journal_get_cursor(sdJournal, &cursor.p); r < 0) {
    return CallFailed("sd_journal_get_cursor", r);
  }
  entry.Cursor = cursor.p;

  // The enumeration position belongs to the handle, so without this a second GetEntry on the same
  // entry would find no fields left.
  sd_journal_restart_data(sdJournal);
  for (;;) {
    const void* data = nullptr;
    size_t length = 0;
    int r = sd_journal_enumerate_data(sdJournal, &data, &length);
    if (r == 0) break;
    if (r < 0) return CallFailed("sd_journal_enumerate_data", r);
    // The bytes belong to libsystemd and hold only until the next enumerate call, so name and
    // value are copied below. The explicit length keeps NUL bytes inside binary values.
    std::string_view field(static_cast<const char*>(data), length);
    // Only the first '=' separates: "MESSAGE=a=b" becomes the name "MESSAGE" and the value "a=b".
    size_t eq = field.find('=');
    if (eq == std::string_view::npos) return core::Error("failed to parse field", core::ErrorKind::kInvalid);
    // A journal entry may repeat a field name; the value enumerated last replaces the earlier
    // ones.
    entry.Fields.insert_or_assign(std::string(field.substr(0, eq)), std::string(field.substr(eq + 1)));
  }
  return entry;
}

}  // namespace

core::Result<std::unique_ptr<JournalReader>> OpenJournal(const std::string& path) {
  sd_journal* handle = nullptr;
  if (int r = sd_journal_open_directory(&handle, path.c_str(), 0); r < 0) {
    return core::Errorf("failed to sd_journal_open_directory from {}: {}", path, -r);
  }
  // From here the reader owns the handle and closes it.
  return std::unique_ptr<JournalReader>(std::make_unique<journal>(handle));
}

}  // namespace fernwick::pipeline::input::journald

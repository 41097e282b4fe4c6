/*
 * Turns journal entries into export-format text and has systemd-journal-remote build a journal
 * file from it. The entries are first serialized into one string, which then goes through a
 * scratch file to the external program. Callers that already hold export text can enter at that
 * second step. No state is kept between calls, and a failure comes back as an Error.
 */
#include "testing/journal_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace fernwick::testing {
namespace {

constexpr const char* kJournalRemote = "/lib/systemd/systemd-journal-remote";

bool NeedsBinaryForm(const std::string& value) {
  // The bytes must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative and
  // pass as control bytes. A tab (0x09) also selects the binary form.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

void AppendField(std::string& out, const std::string& name, const std::string& value) {
  out += name;
  if (!NeedsBinaryForm(value)) {
    out += '=';
    out += value;
    out += '\n';
    return;
  }
  // Name, line break, the length as 64-bit little-endian, the bytes, line break.
  out += '\n';
  uint64_t n = value.size();
  // Shifting puts the lowest byte first whatever the host's byte order: a size of 300 (0x12c)
  // gives 2c 01 and six zero bytes.
  for (int i = 0; i < 8; i++) out += static_cast<char>((n >> (8 * i)) & 0xff);
  out += value;
  out += '\n';
}

core::Error WriteFile(const std::string& path, const std::string& data) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return core::Error::FromErrno("open " + path, errno);
  size_t done = 0;
  // write may take fewer bytes than asked, so each round resumes at done.
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      return core::Error::FromErrno("write " + path, e);
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
  return {};
}

}  // namespace

JournalEntry MessageEntry(uint64_t realtime_usec, std::string message) {
  // Dividing by 1000 keeps the entries' order, but realtimes 5000 and 5999 both give monotonic
  // time 5.
  return {.RealtimeUsec = realtime_usec,
          .MonotonicUsec = realtime_usec / 1000,
          .BootID = kTestBootID,
          .Fields = {{"MESSAGE", std::move(message)}}};
}

void AppendExportEntry(std::string& out, const JournalEntry& entry) {
  out += "__REALTIME_TIMESTAMP=" + std::to_string(entry.RealtimeUsec) + "\n";
  out += "__MONOTONIC_TIMESTAMP=" + std::to_string(entry.MonotonicUsec) + "\n";
  out += "_BOOT_ID=" + entry.BootID + "\n";
  for (const auto& [name, value] : entry.Fields) AppendField(out, name, value);
  out += '\n';
}

std::string ExportFormat(const std::vector<JournalEntry>& entries) {
  std::string out;
  for (const JournalEntry& e : entries) AppendExportEntry(out, e);
  return out;
}

core::Error WriteJournal(const std::string& path, const std::vector<JournalEntry>& entries) {
  return WriteJournalExport(path, ExportFormat(entries));
}

core::Error WriteJournalExport(const std::string& path, const std::string& export_text) {
  TempDir scratch;
  const std::string input = scratch.Path("entries.export");
  if (core::Error err = WriteFile(input, export_text); !err.ok()) return err;
  Process remote({kJournalRemote, "--output=" + path, "--split-mode=none", input}, {}, scratch.path());
  if (int status = remote.Wait(); status != 0) {
    return core::Error("systemd-journal-remote exited with " + std::to_string(status) + ": " +
                       remote.Stderr());
  }
  return {};
}

}  // namespace fernwick::testing

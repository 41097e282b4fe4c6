// The journal section: the configured journal folder opens and yields an entry.
#include <fmt/format.h>

#include "cmd/verify/report.h"
#include "pipeline/input/journald/journal_reader.h"

namespace fernwick::cmd::verify {
namespace {

// Opens the journal of the section and reads its first entry.
core::Error ReadFirstEntry(const configuration::Configuration_InputJournald& section) {
  core::Result<std::string> path = section.FindWorkingPath();
  if (!path.ok()) return path.error();
  core::Result<std::unique_ptr<pipeline::input::journald::JournalReader>> reader =
      pipeline::input::journald::OpenJournal(*path);
  if (!reader.ok()) return reader.error();
  core::Error err;
  // Whether it moved or not: an empty journal fails at reading the entry.
  if (core::Result<uint64_t> moved = (*reader)->Next(); !moved.ok()) {
    err = moved.error();
  } else if (core::Result<pipeline::input::journald::Entry> entry = (*reader)->GetEntry(); !entry.ok()) {
    err = entry.error();
  }
  (void)(*reader)->Close();  // never fails
  return err;
}

}  // namespace

void verifyReport::verifyJournald() {
  if (!conf_.InputJournald) return;
  section("Journald input");
  if (core::Error err = ReadFirstEntry(*conf_.InputJournald); !err.ok()) {
    failed("input(journald)");
    detail(fmt::format("err = {}", err));
    return;
  }
  ok("input(journald)");
}

}  // namespace fernwick::cmd::verify

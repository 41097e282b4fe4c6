// Date texts come from log lines, container runtimes and annotations; layouts from settings.
//
// Input: a mode byte, then either a value for one of a few known layouts or "layout\nvalue".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/timelayout.h"
#include "core/timelayout_civil.h"

namespace {

using namespace fernwick::core;

struct KnownLayout {
  std::string_view layout;
  bool round_trips;  // formatting what parses and parsing it again gives the same moment
};

constexpr KnownLayout kLayouts[] = {
    {kRFC3339Nano, true},
    {kRFC3339, false},  // drops the fraction when formatting
    {"2006-01-02 15:04:05.000000000 -07:00:00", true},
    {"Jan _2 15:04:05.999999999 2006", true},
    {"Mon Jan _2 15:04:05 MST 2006", false},
    {"02/Jan/2006:15:04:05 -0700", false},
    {"3:04:05.000PM 002", false},
    {"06-1-2 3:4:5 pm Z07", false},
};

const Zone& Location(uint8_t selector) {
  static const Zone* zones[] = {&Zone::UTC(), new Zone(Zone::Fixed("XST", 5 * 3600 + 1800)),
                                new Zone(Zone::Load("Europe/Berlin").value_or(Zone::UTC()))};
  return *zones[selector % 3];
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  const Zone& location = Location(data[1]);
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  std::string_view layout;
  bool round_trips = false;
  if (mode & 1) {
    const size_t newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    layout = input.substr(0, newline);
    input.remove_prefix(newline + 1);
    // Any layout formats any moment without trouble.
    (void)FormatTime(FromUnixNanos(static_cast<int64_t>(size) * 7919 * 1000003), layout, location);
  } else {
    const KnownLayout& known = kLayouts[(mode >> 1) % std::size(kLayouts)];
    layout = known.layout;
    round_trips = known.round_trips;
  }

  const Result<ZonedTime> parsed = ParseTime(layout, input, location);
  if (layout == kRFC3339 || layout == kRFC3339Nano) {
    // The fast path and the general parser agree.
    const Result<ZonedTime> general = timelayout::ParseLayout(layout, input, location);
    Check(parsed.ok() == general.ok());
    if (parsed.ok()) {
      Check(parsed->unix_seconds() == general->unix_seconds() &&
            parsed->nanosecond() == general->nanosecond());
      Check(parsed->zone() == general->zone());
    }
    const Result<Time> quick = ParseRFC3339(input);
    if (quick.ok()) Check(parsed.ok());
  }
  if (!parsed.ok()) return 0;

  const std::string text = parsed->Format(layout);
  // Offsets of a day or more format as hours that parsing refuses.
  const int offset = timelayout::ZoneAccess::Offset(parsed->zone(), parsed->unix_seconds());
  if (round_trips && offset > -86400 && offset < 86400) {
    const Result<ZonedTime> again = ParseTime(layout, text, parsed->zone());
    Check(again.ok());
    Check(again->unix_seconds() == parsed->unix_seconds() && again->nanosecond() == parsed->nanosecond());
  }
  // Calendar arithmetic on whatever parsed stays defined.
  const int shift = static_cast<int8_t>(mode) * 1000003;
  const ZonedTime moved = parsed->AddDate(shift, -shift, shift);
  (void)moved.Format(kRFC3339Nano);
  (void)moved.ToTime();
  return 0;
}

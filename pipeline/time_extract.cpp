/*
 * Moves a time held in an event's field into the event's own time. Process looks the field up,
 * picks a converter by the stored type and gets back either a time or nothing. Only on success
 * does it set the time and erase the field; on failure it adds a tag, after the converter has
 * logged the cause. Texts take one step more: date parts their layout lacks are filled from the
 * clock before the final conversion. The functions at the end build the processor or wrap it as a
 * pipe.
 */
#include "pipeline/time_extract.h"

#include <cmath>
#include <optional>

#include "core/log/log.h"
#include "core/strconv.h"

namespace fernwick::pipeline {
namespace {

constexpr std::string_view kTag = "time_extract";

// Unix seconds from which on every zone's calendar reads year 1 or later (0001-01-03T00:00:00Z; offsets
// stay below 25 hours).
constexpr int64_t kSurelyAfterYearZero = -62135596800 + 2 * 86400;

void LogOutOfRange(std::string_view value) {
  core::log::Debug().Printf("Failed to convert time {}. the value is out of range", value);
}

class TimeExtract final : public PipeProcessor {
 public:
  TimeExtract(std::string field, std::string layout, core::Zone location, core::Duration unit, bool set_month,
              bool set_day, core::Clock& clock)
      : field_(std::move(field)),
        layout_(std::move(layout)),
        location_(std::move(location)),
        unit_(unit),
        set_month_(set_month),
        set_day_(set_day),
        clock_(clock) {}

  std::string_view Name() const override { return "time_extract"; }

  void Process(Event& event) override {
    // The iterator is used again for the erase at the end, so nothing on the success path may
    // change the fields in between. A missing or absent field is no error: the event passes
    // untagged.
    auto it = event.Fields.V.find(field_);
    if (it == event.Fields.V.end() || it->second.absent()) return;
    const FieldValue::Variant& v = it->second.variant();
    std::optional<core::Time> t;
    if (const std::string* text = std::get_if<std::string>(&v)) {
      t = FromText(*text);
    } else if (const int64_t* n = std::get_if<int64_t>(&v)) {
      t = FromCount(*n);
    } else if (const double* d = std::get_if<double>(&v)) {
      t = FromFloat(*d);
    } else {
      return;  // unsigned numbers, booleans, lists and times are not taken
    }
    if (!t) {
      event.ErrorTag(kTag);
      return;
    }
    event.Time = *t;
    event.Fields.V.erase(it);
  }

 private:
  std::optional<core::Time> FromCount(int64_t n) const {
    int64_t ns;
    // The product must fit in 64 bits. With a unit of one second, 1700000000 gives 1.7e18 ns and
    // fits, while 10000000000 would give 1e19, beyond the limit of about 9.22e18, and is refused.
    if (__builtin_mul_overflow(n, unit_.count(), &ns)) {
      LogOutOfRange(std::to_string(n));
      return std::nullopt;
    }
    return core::FromUnixNanos(ns);
  }

  std::optional<core::Time> FromFloat(double d) const {
    const double ns = d * static_cast<double>(unit_.count());
    // 2^63 is exactly representable; anything at or beyond it (or NaN) has no 64-bit nanosecond count.
    if (!(ns > -9223372036854775808.0 && ns < 9223372036854775808.0)) {
      LogOutOfRange(core::FormatFloat(d));
      return std::nullopt;
    }
    return core::FromUnixNanos(static_cast<int64_t>(ns));
  }

  std::optional<core::Time> FromText(const std::string& text) const {
    core::Result<core::ZonedTime> parsed = core::ParseTime(layout_, text, location_);
    if (!parsed.ok()) {
      core::log::Debug().Printf("Failed to parse time {} with format {}. {}", text, layout_, parsed.error());
      return std::nullopt;
    }
    core::Result<core::Time> t = FillFromNow(*parsed).ToTime();
    if (!t.ok()) {
      core::log::Debug().Printf("Failed to parse time {} with format {}. {}", text, layout_, t.error());
      return std::nullopt;
    }
    return *t;
  }

  // Fills what the layout left out from today's date where the log was written (the parsed zone), so
  // that a clock reading without a date lands on the right day even when that zone's date differs from
  // the host's.
  core::ZonedTime FillFromNow(core::ZonedTime t) const {
    // A text without a year parses to year 0. The comparison of seconds comes first, so the
    // calendar is worked out only for times near or before year 1.
    const bool no_year = t.unix_seconds() < kSurelyAfterYearZero && t.Civil().year == 0;
    if (!no_year && !set_month_ && !set_day_) return t;
    const core::Time now = clock_.Now();
    const core::CivilTime today = core::ZonedTime(now, t.zone()).Civil();
    // The parsed year is 0, so adding today's year sets it. For example, "Dec 31 23:59" read on 1
    // January 2024 first becomes 31 December 2024, lies in the future and drops back to 2023. If a
    // month or day is still to be filled, stepping back is left to that later step.
    if (no_year) {
      t = t.AddDate(static_cast<int>(today.year), 0, 0);
      if (t.After(now) && !set_month_ && !set_day_) t = t.AddDate(-1, 0, 0);
    }
    // This counts on the parsed month being January: in March it adds 2. A text giving only day
    // 15, read on 10 March, lands on 15 March and steps back to 15 February.
    if (set_month_) {
      t = t.AddDate(0, today.month - 1, 0);
      if (t.After(now) && !set_day_) t = t.AddDate(0, -1, 0);
    }
    // Likewise the parsed day must be 1. At 00:10 on 1 March 2024 the text "23:50" becomes 1 March
    // 23:50, which is still to come, so it steps back to 29 February.
    if (set_day_) {
      t = t.AddDate(0, 0, today.day - 1);
      if (t.After(now)) t = t.AddDate(0, 0, -1);
    }
    return t;
  }

  const std::string field_;
  const std::string layout_;
  const core::Zone location_;
  const core::Duration unit_;
  // Set these flags only for parts the layout lacks, since today's month and day are added to the
  // parsed ones rather than replacing them.
  const bool set_month_;
  const bool set_day_;
  // Held by reference, so the clock must outlive the processor.
  core::Clock& clock_;
};

}  // namespace

std::shared_ptr<PipeProcessor> NewTimeExtractProcessor(std::string field, std::string layout,
                                                       core::Zone location, bool set_month, bool set_day,
                                                       core::Clock& clock) {
  return NewTimeExtractProcessor(std::move(field), std::move(layout), std::move(location),
                                 std::chrono::seconds(1), set_month, set_day, clock);
}

std::shared_ptr<PipeProcessor> NewTimeExtractProcessor(std::string field, std::string layout,
                                                       core::Zone location, core::Duration unit,
                                                       bool set_month, bool set_day, core::Clock& clock) {
  return std::make_shared<TimeExtract>(std::move(field), std::move(layout), std::move(location), unit,
                                       set_month, set_day, clock);
}

std::shared_ptr<Pipe> NewTimeExtractPipe(std::string field, std::string layout, core::Zone location,
                                         bool set_month, bool set_day, core::Clock& clock) {
  return NewPipeFromProcessor(NewTimeExtractProcessor(std::move(field), std::move(layout),
                                                      std::move(location), set_month, set_day, clock));
}

std::shared_ptr<Pipe> NewTimeExtractPipe(std::string field, std::string layout, core::Zone location,
                                         core::Duration unit, bool set_month, bool set_day,
                                         core::Clock& clock) {
  return NewPipeFromProcessor(NewTimeExtractProcessor(std::move(field), std::move(layout),
                                                      std::move(location), unit, set_month, set_day, clock));
}

}  // namespace fernwick::pipeline

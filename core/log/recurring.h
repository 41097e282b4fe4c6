// Recurring: a warning that a lasting cause would give again and again (every poll of a target that keeps
// refusing, every record of a watch that keeps failing, every MiB cut from a file of zeros) is told once.
// The occurrences after it are counted and logged at debug level only; their number is told at info level
// at most once a minute while the cause lasts, and once more when the owner says it has cleared.
//
//   log::Recurring failures(clock);
//   failures.Occurred(err, log.Error(), log, [&](const log::L& level, std::string_view more) {
//     level.Printf("failed to read. {}{}", err, more);  // more: "" or " (57 more times in 1m0s)"
//   });
//   ... once the reads succeed again:
//   if (failures.active()) {
//     failures.Cleared([&](std::string_view more) { log.Info().Printf("reads again{}", more); });
//   }
//
// A cause is known by its stable part: an error by its sentence without the body of the answer it carries
// (which may hold a time stamp, and up to 64 KiB), any text by its first kMaxCauseBytes bytes. So two
// answers that differ only in their bodies are one cause, and what one object keeps is bounded in bytes
// however long its errors are.
//
// One object (a pipeline, a file, a watch) owns one, and one task at a time uses it: it is not synchronised.
// It holds nothing while no cause occurs, so an owner tests active() alone where nothing went wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/log/log.h"

namespace fernwick::core::log {

class Recurring {
 public:
  // While a cause lasts, its count is told at most this often.
  static constexpr Duration kSummaryEvery = std::chrono::minutes(1);
  // The causes told and not cleared that are remembered; a new cause beyond them makes the oldest forgotten
  // (it is told again should it come back).
  static constexpr size_t kMaxCauses = 4;
  // The bytes of a cause that tell it from others: its head, room for a sentence with a status and reason.
  static constexpr size_t kMaxCauseBytes = 256;

  explicit Recurring(Clock& clock = SystemClock()) : clock_(clock) {}

  // An occurrence of `cause` (a text that tells causes apart, such as an error's sentence). `say(level,
  // more)` writes the line: the first occurrence of a cause at `first` with `more` empty; one that comes
  // a minute or more after the cause was last told at info level, with `more` the count since then
  // (" (57 more times in 1m0s)"); any other at debug level with `more` empty, and only when `logger`
  // writes debug lines.
  template <typename Say>
  void Occurred(std::string_view cause, const L& first, const Logger& logger, Say&& say) {
    std::string more;
    switch (Count(cause, &more)) {
      case Telling::kFirst:
        say(first, std::string_view());
        return;
      case Telling::kSummary:
        say(logger.Info(), std::string_view(more));
        return;
      case Telling::kCounted:
        if (logger.DebugEnabled()) say(logger.Debug(), std::string_view());
        return;
    }
  }
  // An occurrence of the error `err`, known by CauseOf(err).
  template <typename Say>
  void Occurred(const core::Error& err, const L& first, const Logger& logger, Say&& say) {
    Occurred(CauseOf(err), first, logger, std::forward<Say>(say));
  }

  // The causes are over: forgets them. When any of them occurred again after it was first told, `say(more)`
  // tells it, `more` being the count of those occurrences since the first telling (" (57 more times in
  // 3m12s)"); a cause told once and gone says nothing more.
  template <typename Say>
  void Cleared(Say&& say) {
    std::string more;
    if (Clear(&more)) say(std::string_view(more));
  }

  bool active() const { return !causes_.empty(); }

  // What tells the cause of an error from others: its sentence without the body of the HTTP answer it
  // carries (the status and reason before it stay).
  static std::string_view CauseOf(const core::Error& err);

 private:
  enum class Telling { kFirst, kCounted, kSummary };
  struct Cause {
    std::string key;      // the cause's first kMaxCauseBytes bytes
    Time told;            // when it was last told
    uint64_t untold = 0;  // occurrences since
  };

  Telling Count(std::string_view cause, std::string* more);
  bool Clear(std::string* more);

  Clock& clock_;
  std::vector<Cause> causes_;  // in the order they were first told
  Time since_{};               // when the first of them was told
  uint64_t repeats_ = 0;       // occurrences after the first telling of each cause
};

}  // namespace fernwick::core::log

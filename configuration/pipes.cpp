/*
 * Describes the two join records and the diagnostics record as static tables that tie struct
 * members to their names. Each Descriptor returns the same Record on every call, so its address
 * can identify the type.
 */
#include "configuration/pipes.h"

namespace fernwick::configuration {

using core::fields::Field;
using core::fields::For;
using core::fields::Record;

const Record& Configuration_PipeJoin::Descriptor() {
  using T = Configuration_PipeJoin;
  using F = For<T>;
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),         F::Member<&T::MaxInterval>("MaxInterval"),
      F::Member<&T::MaxWait>("MaxWait"),           F::Member<&T::MaxSize>("MaxSize"),
      F::Member<&T::PatternRegex>("PatternRegex"),
  };
  static constexpr Record kRecord("Configuration_PipeJoin", kFields);
  return kRecord;
}

const Record& Configuration_PipeJoinPattern::Descriptor() {
  using T = Configuration_PipeJoinPattern;
  using F = For<T>;
  // The prefix ends in a dot, and what follows it becomes the map key: matchRegex.stream is stored
  // under "stream".
  static constexpr Field kFields[] = {
      F::Member<&T::Disabled>("Disabled"),
      F::Member<&T::MatchRegex>("MatchRegex").Ini("matchRegex."),
      F::Member<&T::PatternRegex>("PatternRegex"),
  };
  static constexpr Record kRecord("Configuration_PipeJoinPattern", kFields);
  return kRecord;
}

const Record& Configuration_Diagnostics::Descriptor() {
  // The section has just this one family, so settings.interval = 1h ends up as "interval" with the
  // text "1h".
  static constexpr Field kFields[] = {
      For<Configuration_Diagnostics>::Member<&Configuration_Diagnostics::Settings>("Settings")
          .Ini("settings."),
  };
  static constexpr Record kRecord("Configuration_Diagnostics", kFields);
  return kRecord;
}

}  // namespace fernwick::configuration

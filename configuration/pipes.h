// The join sections of the configuration: [pipe.join], the default multi-line join rule of container logs,
// and [pipe.join::<name>], one further rule per section; and [diagnostics::<name>], one health check per
// section.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/fields/fields.h"
#include "core/ini/size.h"
#include "core/regexp.h"

namespace fernwick::configuration {

using core::Duration;
using core::Regexp;
using core::ini::Size;

struct Configuration_PipeJoin {
  bool Disabled = false;
  Duration MaxInterval{};
  Duration MaxWait{};
  Size MaxSize;
  std::optional<Regexp> PatternRegex;  // required outside linux while the rule is enabled

  static const core::fields::Record& Descriptor();
};

struct Configuration_PipeJoinPattern {
  bool Disabled = false;
  // matchRegex.<field>: the field's value must match; the entry "stream" tests the stream name. An entry
  // with an empty pattern holds an invalid Regexp.
  std::map<std::string, Regexp> MatchRegex;
  std::optional<Regexp> PatternRegex;  // required unless disabled

  static const core::fields::Record& Descriptor();
};

struct Configuration_Diagnostics {
  std::map<std::string, std::string> Settings;  // settings.<name>, such as interval, path, threshold

  static const core::fields::Record& Descriptor();
};

}  // namespace fernwick::configuration

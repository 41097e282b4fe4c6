// One sample of a Prometheus text exposition, as the parser hands it out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"

namespace fernwick::pipeline::input::prometheus {

struct metricLabel {
  std::string label;
  // Exactly the characters between the quotes: escape sequences stay as written, backslash included.
  std::string value;
  bool operator==(const metricLabel&) const = default;
};

struct Metric {
  std::string host;  // not filled by the parser
  // The line through the "}" of its label block, or the name and the one space after it: names one
  // series within one target.
  std::string uniqueName;
  std::string name;
  std::vector<metricLabel> labels;  // in the order written, repeated names included
  double val = 0;
  core::Time ts;  // the sample's own time, else the moment the parser was made
  // For samples of summaries and histograms: the value of the _count sample that closed their batch.
  double counter = 0;
  // The TYPE and HELP texts in force for the sample; absent when none applies. Shared by the samples of a
  // family.
  std::shared_ptr<const std::string> mType;
  std::shared_ptr<const std::string> mHelp;

  // The record as debug lines show it.
  std::string String() const;
};

}  // namespace fernwick::pipeline::input::prometheus

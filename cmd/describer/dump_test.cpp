// The settings walk of describe: every key in its place, and the value texts of each kind of setting.
#include "cmd/describer/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/input/annotations.h"

namespace fernwick::cmd::describer {
namespace {

using ::testing::HasSubstr;

// Returns the text before the first " = " of each line, so "logs-index = main" gives "logs-index"
// and a value that itself holds " = " changes nothing. The walk steps from newline to newline, so
// the last line has to end in one too, as the lines of DefinitionText do.
std::vector<std::string> Keys(const std::string& text) {
  std::vector<std::string> keys;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    keys.push_back(line.substr(0, line.find(" = ")));
    start = end + 1;
  }
  return keys;
}

// The keys of an empty definition, group by group as the settings records nest.
std::vector<std::string> EmptyDefinitionKeys() {
  std::vector<std::string> keys;
  // An empty prefix leaves the names bare, for the settings at the top of the record; otherwise
  // "logs" and "index" give "logs-index".
  auto add = [&](const std::string& prefix, std::initializer_list<const char*> names) {
    for (const char* n : names) keys.push_back(prefix.empty() ? n : prefix + "-" + n);
  };
  // The order of the names matters, because the result is compared as a list. A hyphen inside a
  // name, as in "sampling-key", stands for one more level of nesting.
  auto logs = [&](const std::string& p) {
    add(p, {"index", "source", "type", "host", "internalnofields", "eventpattern", "extraction", "timestampfield",
            "timestampformat", "timestampsetmonth", "timestampsetday", "timestamplocation", "sampling-key",
            "sampling-percent", "thruputpersecond", "toooldevents", "toonewevents"});
  };
  // The three container settings follow the seventeen common ones directly, without a level of
  // their own in the key.
  auto container_logs = [&](const std::string& p) {
    logs(p);
    add(p, {"joinpartial", "joinmultiline", "escapeterminalsequences"});
  };
  add("", {"index", "source", "type", "host", "output", "disabled"});
  container_logs("logs");
  // These two come after the container settings, so they cannot go into the shared list:
  // stdout-logs and stderr-logs do not have them.
  add("logs", {"output", "disabled"});
  for (const char* stats : {"stats", "procstats", "events", "netstats", "nettable"}) {
    add(stats, {"index", "source", "type", "host", "output", "disabled"});
  }
  add("nettable", {"group"});
  container_logs("stdout-logs");
  container_logs("stderr-logs");
  // The list adds up to 99 keys: 6 at the top, 22 for logs, 5 times 6 for the stats sections, 1
  // for the nettable group and 20 for each of the two streams.
  return keys;
}

// Keys drops the values, so the list comparison proves names and order only. The two text checks
// show the empty value for the first two lines and the last.
TEST(DescribeDump, AnEmptyDefinitionPrintsEveryKeyInOrderWithNothingAfterTheSign) {
  const std::string text = DefinitionText(pipeline::Definition());
  EXPECT_EQ(Keys(text), EmptyDefinitionKeys());
  EXPECT_THAT(text, ::testing::StartsWith("index = \nsource = \n"));
  EXPECT_THAT(text, ::testing::EndsWith("stderr-logs-escapeterminalsequences = \n"));
}

TEST(DescribeDump, ValuesOfEachKindAndMapEntriesInPlace) {
  // None of these annotations names a container, and the definition they build is looked up under
  // the empty name below.
  const std::map<std::string, pipeline::Definition> parsed = pipeline::input::ParseAnnotations(
      {
          {"fernwick.dev/index", "main"},
          {"fernwick.dev/logs-sampling-percent", "50"},
          {"fernwick.dev/logs-thruputpersecond", "1M"},
          {"fernwick.dev/logs-toooldevents", "30s"},
          {"fernwick.dev/logs-toonewevents", "1h"},
          {"fernwick.dev/logs-eventpattern", "^\\d+"},
          {"fernwick.dev/logs-timestamplocation", "Europe/Berlin"},
          {"fernwick.dev/logs-replace.Mask-search", "\\d{4}"},
          {"fernwick.dev/logs-replace.Mask-val", "****"},
          {"fernwick.dev/volume.data-logs-glob", "*.log"},
          {"fernwick.dev/prometheus.metrics-port", "9100"},
          {"fernwick.dev/prometheus.metrics-password", "s3cret"},
          {"fernwick.dev/stats-disabled", "true"},
      },
      "");
  const std::string text = DefinitionText(parsed.at(""));
  // Some values come back in another form than they went in: 1M is 1024 * 1024 = 1048576, 1h is
  // spelled 1h0m0s, and the six characters of the password leave only their count.
  for (const char* line : {"index = main\n", "logs-sampling-percent = 50\n", "logs-thruputpersecond = 1048576\n",
                           "logs-toooldevents = 30s\n", "logs-toonewevents = 1h0m0s\n", "logs-eventpattern = ^\\d+\n",
                           "logs-timestamplocation = Europe/Berlin\n", "stats-disabled = true\n",
                           "volume.data-logs-glob = *.log\n", "prometheus.metrics-port = 9100\n",
                           "prometheus.metrics-password = token-len-6\n"}) {
    // This finds the line anywhere in the text; the order is checked separately further down.
    EXPECT_THAT(text, HasSubstr(line));
  }
  EXPECT_THAT(text, ::testing::Not(HasSubstr("s3cret")));
  // A map entry's key keeps its case; its settings sit between the event pattern and the extraction.
  EXPECT_THAT(text, HasSubstr("logs-eventpattern = ^\\d+\nlogs-replace.Mask-search = \\d{4}\n"
                              "logs-replace.Mask-val = ****\nlogs-extraction = \n"));
  // The volume's and the endpoint's settings come last, volumes first, each in its record's order.
  const std::vector<std::string> keys = Keys(text);
  // The first volume key must directly follow the last key of the fixed settings, so no map entry
  // may slip in between.
  const auto volume = std::find(keys.begin(), keys.end(), "volume.data-logs-index");
  ASSERT_NE(volume, keys.end());
  EXPECT_EQ(*std::prev(volume), "stderr-logs-escapeterminalsequences");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 12, keys.end()),
            (std::vector<std::string>{"prometheus.metrics-index", "prometheus.metrics-source",
                                      "prometheus.metrics-type", "prometheus.metrics-host",
                                      "prometheus.metrics-path", "prometheus.metrics-port",
                                      "prometheus.metrics-interval", "prometheus.metrics-includehelp",
                                      "prometheus.metrics-insecure", "prometheus.metrics-scheme",
                                      "prometheus.metrics-username", "prometheus.metrics-password"}));
  // The endpoint fills the last 12 places, so the thirteenth from the end has to be the last
  // volume setting.
  EXPECT_EQ(*(keys.end() - 13), "volume.data-logs-disabled");
}

}  // namespace
}  // namespace fernwick::cmd::describer

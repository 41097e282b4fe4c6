// The join limits the log factories get: a limit the configuration leaves unset takes its default, since a
// zero limit joins nothing.
#include "environment/containers/log_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/ini/unmarshal.h"
#include "pipeline/output/factory.h"
#include "testing/recording_output.h"

namespace fernwick::environment::containers {
namespace {

using namespace std::chrono_literals;

// Groups the three limits so that one EXPECT_EQ compares them together; the defaulted comparison
// covers every member.
struct Limits {
  core::Duration interval;
  core::Duration wait;
  int64_t size;
  bool operator==(const Limits&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// Limits. A failed comparison then prints the default limits as 100000000ns/1000000000ns/102400
// instead of raw bytes.
void PrintTo(const Limits& l, std::ostream* os) {
  *os << l.interval.count() << "ns/" << l.wait.count() << "ns/" << l.size;
}

// Runs both settings functions on the same parsed configuration. The third case shows the
// separation: maxWait = 5s under [pipe.join] changes the container wait, while the application
// wait stays at 1 s.
TEST(LogSettings, JoinLimitsUnsetTakeTheirDefaults) {
  const Limits defaults{100ms, 1s, 102400};
  const struct {
    const char* ini;
    Limits containers;
    bool join_multi_line;
    Limits applications;
  } cases[] = {
      // No [pipe.join]: what containers ask for through their labels joins all the same.
      {"", defaults, false, defaults},
      {"[pipe.join]\ndisabled = true\n", defaults, false, defaults},
      {"[pipe.join]\npatternRegex = ^\\S\nmaxWait = 5s\n", {100ms, 5s, 102400}, true, defaults},
      {"[pipe.join]\ndisabled = true\nmaxInterval = 2s\nmaxWait = 3s\nmaxSize = 1K\n"
       "[input.app_logs]\neventPatternMaxInterval = 50ms\neventPatternMaxSize = 2K\n",
       {2s, 3s, 1024},
       false,
       {50ms, 1s, 2048}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    // A fresh instance for each case keeps values parsed for one case from leaking into the next.
    Instance instance;
    instance.Type = "docker";
    // Both settings functions look up an output while building their pipeline template, so the
    // factory must exist even though no event is sent.
    instance.OutputFactory =
        pipeline::output::NewFactory({{"", fernwick::testing::RecordingOutput::Acknowledging()}});
    // Both input sections are put in front of each case because the settings functions dereference
    // them without checking. The last case opens [input.app_logs] a second time to add its keys.
    core::ini::Content content = core::ini::Parse(std::string("[input.files]\n[input.app_logs]\n") + c.ini);
    ASSERT_TRUE(core::ini::UnmarshalContent(content, &instance.Configuration).ok());

    const auto containers = ContainerLogsSettings(instance).Pipeline;
    EXPECT_EQ((Limits{containers.EventPatternMaxInterval, containers.EventPatternMaxWait,
                      containers.EventPatternMaxSize}),
              c.containers);
    EXPECT_EQ(containers.JoinMultiLineEvents, c.join_multi_line);
    const auto applications = ApplicationLogsSettings(instance);
    EXPECT_EQ((Limits{applications.defaultEventPatternMaxInterval, applications.defaultEventPatternMaxWait,
                      applications.defaultEventPatternMaxSize}),
              c.applications);
  }
}

}  // namespace
}  // namespace fernwick::environment::containers

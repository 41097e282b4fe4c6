/*
 * Builds configurations from short texts, runs Validate on them and looks at the refusal message
 * or at the completed fields. Build merges each text over a small valid base, so a table row
 * states only what differs from it. One table holds refusals, another accepted configurations with
 * an optional check of what Validate filled in or rewrote. The verbose messages are tested by
 * capturing the output streams, and the compression level names without any configuration.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "configuration/configuration.h"
#include "core/ini/unmarshal.h"

namespace fernwick::configuration {
namespace {

using std::chrono::seconds;
using ::testing::HasSubstr;

// Has just enough to pass Validate, so a refusal comes from the text merged over it. The
// environment docker matters to the rows: it makes docker_stats the old type name and makes the
// default join rule need a pattern. No thread count and no general sizes are given, which lets
// rows with empty text test the defaults.
constexpr char kValid[] = R"(
[general]
environment = docker
logLevel = info
defaultOutput = splunk
[output.splunk]
url = https://hec.example:8088/services/collector/event/1.0
token = 00000000-0000-0000-0000-000000000000
)";

// Unmarshals the valid base with `extra` merged over it.
Configuration Build(const std::string& extra) {
  core::ini::Content content = core::ini::Parse(kValid);
  // Merged as text before unmarshalling, so a row can blank a key of the base, as "token =" does,
  // and not just add keys.
  content.Override(core::ini::Parse(extra));
  Configuration c;
  core::Error err = core::ini::UnmarshalContent(content, &c);
  // A failed unmarshal marks the test as failed but still returns the configuration, so the
  // message shows which step went wrong.
  EXPECT_TRUE(err.ok()) << err.message();
  return c;
}

// Compares whole messages, which pins the section name and the quoted value as well as the rule.
// Since Validate stops at the first error, a row should break one rule, or break the one it is
// about before the others.
TEST(Validate, Refusals) {
  const struct {
    const char* extra;
    const char* error;
  } cases[] = {
      {"[general]\nenvironment =",
       "environment is not set, verify that you specified correct path to configuration"},
      {"[general]\nlogLevel =", "unsupported log level "},
      {"[general]\nlogLevel = verbose", "unsupported log level verbose"},
      {"[input.files]\npollingInterval = 1s", "input.files should have a positive walking interval"},
      {"[input.files]\nwalkingInterval = 1s\npollingInterval = -1s",
       "input.files should have a positive polling interval"},
      {"[input.files::syslog]\npollingInterval = 1s",
       "input.files::syslog should have a positive walking interval"},
      {"[input.files::syslog]\nwalkingInterval = 1s",
       "input.files::syslog should have a positive polling interval"},
      {"[input.system_stats]\ndisabled = false",
       "input.system_stats should have a positive polling interval"},
      {"[input.system_stats]\ndisabled.cgroup = false",
       "input.system_stats should have a positive polling interval"},
      {"[input.proc_stats]\ndisabled = false", "input.proc_stats should have a positive polling interval"},
      {"[input.net_stats]\ndisabled = false", "input.net_stats should have a positive polling interval"},
      {"[general]\ndefaultOutput =", "default output is not set"},
      {"[general]\ndefaultOutput = s3", "unknown output s3"},
      {"[general]\ndefaultOutput = Splunk", "unknown output Splunk"},
      {"[output.splunk]\nurl =", "[output.splunk]/url is required"},
      {"[output.splunk]\ntoken =", "[output.splunk]/token is required"},
      {"[output.splunk]\nincorrectIndexBehavior = Ignore",
       "invalid incorrectIndexBehavior value Ignore, supported are RedirectToDefault, Drop and Retry"},
      {"[output.splunk]\nackEnabled = true\nackUrl =",
       "[output.splunk]/ackUrl is required when ackEnabled is set"},
      // Without any acknowledgement URL no acknowledgement could ever arrive.
      {"[output.splunk]\nackEnabled = true", "[output.splunk]/ackUrl is required when ackEnabled is set"},
      // A named section is held to the same rules, with what it inherits.
      {"[output.splunk::tenant]\nackEnabled = true",
       "[output.splunk::tenant]/ackUrl is required when ackEnabled is set"},
      {"[output.splunk]\nackEnabled = true\nackUrl = https://a/services/collector/ack\n"
       "[output.splunk::tenant]\nackUrl =",
       "[output.splunk::tenant]/ackUrl is required when ackEnabled is set"},
      // A negative limit would end every request at once, and the batch would be posted again and again.
      {"[output.splunk]\ntimeout = -3s", "[output.splunk]/timeout cannot be negative, have -3s"},
      {"[output.splunk]\nackTimeout = -1m", "[output.splunk]/ackTimeout cannot be negative, have -1m0s"},
      {"[output.splunk]\ntimeout = -3s\n[output.splunk::tenant]\ntimeout = 5s",
       "[output.splunk]/timeout cannot be negative, have -3s"},
      {"[output.splunk::tenant]\nackTimeout = -2s",
       "[output.splunk::tenant]/ackTimeout cannot be negative, have -2s"},
      {"[output.splunk]\ncompressionLevel = 10", "unexpected compression level = 10"},
      {"[general]\nfields.1abc = x", "invalid field name 1abc"},
      {"[general]\nfields.my-field = x", "invalid field name my-field"},
      {"[pipe.join]\nmaxWait = 1s", "pattern is required for join default rule"},
      {"[pipe.join::java]\nmatchRegex.stream = stdout", "pattern is required for join rule java"},
  };
  for (const auto& c : cases) {
    // Built anew for each row, because Validate rewrites the object it is called on.
    Configuration config = Build(c.extra);
    EXPECT_EQ(config.Validate(false).message(), c.error) << c.extra;
  }
  Configuration without_splunk = Build("");
  // The base always brings this section, so its absence can be tested only by removing it from the
  // built object.
  without_splunk.OutputSplunk.reset();
  EXPECT_EQ(without_splunk.Validate(false).message(), "[output.splunk]/url is required");
}

// Each row has to pass Validate. Those with a null check end there; the others go on to inspect
// what was filled in, converted or limited.
TEST(Validate, AcceptsAndCompletes) {
  // Computed the way Validate does, so the threads row holds on any machine: with 4 processors 500
  // is cut to 64, with 32 the limit is 512 and 500 stays.
  const int max_threads = 16 * AvailableProcessors();
  const struct {
    const char* extra;
    std::function<void(const Configuration&)> check;
  } cases[] = {
      {"[general]\nlogLevel = WARN", nullptr},
      {"[input.files]\ndisabled = true", nullptr},
      {"[input.system_stats]\ndisabled = true", nullptr},
      {"[input.net_stats]\ndisabled = true", nullptr},
      {"[general]\nfields.my_field2 = x", nullptr},
      {"[output.splunk]\nurl =\nurls.1 = https://a", nullptr},
      {"[output.splunk]\nackEnabled = true\nackUrls.1 = https://a/services/collector/ack", nullptr},
      {"[output.splunk]\nackEnabled = false", nullptr},
      {"[output.splunk]\ntimeout = 0s\nackTimeout = 0s", nullptr},
      {"[output.splunk]\nackEnabled = true\nackUrl = https://a/services/collector/ack\n"
       "[output.splunk::tenant]\ntoken = t2",
       nullptr},
      {"[output.splunk::tenant]\nackEnabled = false\ntimeout = 10s", nullptr},
      {"[output.splunk]\nincorrectIndexBehavior = redirectToDefault\ncompressionLevel = NoCompression",
       nullptr},
      {"[pipe.join::off]\ndisabled = true", nullptr},
      {"[general]\nenvironment = linux\n[pipe.join]\nmaxWait = 1s", nullptr},
      {"[output.splunk]\nthreads = 500",
       [&](const Configuration& c) { EXPECT_EQ(c.OutputSplunk->Threads, std::min(500, max_threads)); }},
      {"[output.splunk]\nthreads = 0", [](const Configuration& c) { EXPECT_EQ(c.OutputSplunk->Threads, 1); }},
      {"", [](const Configuration& c) { EXPECT_EQ(c.OutputSplunk->Threads, 1); }},
      {"[input.system_stats]\nstatsInterval = 10s\ndisabled = false\ntype = docker_stats\nindex = i\noutput "
       "= devnull",
       [](const Configuration& c) {
         const auto& s = *c.InputSystem;
         // Only the plain disabled = false was given; both forms took it over.
         EXPECT_EQ(s.DisabledHost, false);
         EXPECT_EQ(s.DisabledCgroup, false);
         // The plain type survives, while the two forms get the _v2 names derived from the
         // environment docker.
         EXPECT_EQ(s.Type, "docker_stats");
         EXPECT_EQ(s.TypeHost, "docker_stats_v2_host");
         EXPECT_EQ(s.TypeCgroup, "docker_stats_v2_cgroup");
         EXPECT_EQ(s.IndexHost, "i");
         EXPECT_EQ(s.IndexCgroup, "i");
         // No plain source was given, so there was nothing to hand on. Index and output were given
         // and reach their forms.
         EXPECT_EQ(s.SourceHost, "");
         EXPECT_EQ(s.OutputHost, "devnull");
         // An output of its own is not replaced by the default, which is splunk here.
         EXPECT_EQ(s.Output, "devnull");
       }},
      {"[input.system_stats]\ndisabled.host = true\ntype = custom\ntype.host = mine",
       [](const Configuration& c) {
         // The plain key was not given, so this form stays unset. With no form set to false the
         // input does not count as enabled, which is why the row passes without a statsInterval.
         EXPECT_FALSE(c.InputSystem->DisabledCgroup.has_value());
         // A form that was given keeps its value; only the missing one below takes the plain type,
         // unchanged because custom is not docker_stats.
         EXPECT_EQ(c.InputSystem->TypeHost, "mine");
         EXPECT_EQ(c.InputSystem->TypeCgroup, "custom");
         // The default output is filled in even though nothing in this section is enabled.
         EXPECT_EQ(c.InputSystem->Output, "splunk");
       }},
      {"[general]\nenvironment = kubernetes\n[input.proc_stats]\nstatsInterval = 5s\ntype = "
       "kubernetes_proc_stats\n"
       "source = s\n[input.net_stats]\nstatsInterval = 5s\ntype = kubernetes_net_stats",
       [](const Configuration& c) {
         // The old name is built from the configured environment, so under kubernetes it is
         // kubernetes_proc_stats that is converted.
         EXPECT_EQ(c.InputProc->Type, "kubernetes_proc_stats_v2");
         EXPECT_EQ(c.InputProc->SourceHost, "s");
         EXPECT_EQ(c.InputProc->SourceCgroup, "s");
         EXPECT_EQ(c.InputProc->OutputCgroup, "");  // filled from the plain output only when that was given
         // The plain output gets the default after the forms were filled, hence splunk here beside
         // an empty OutputCgroup.
         EXPECT_EQ(c.InputProc->Output, "splunk");
         EXPECT_EQ(c.InputNetworkStats->Type, "kubernetes_net_stats_v2");
       }},
      {"[input.proc_stats]\nstatsInterval = 5s\ntype = my_proc",
       [](const Configuration& c) { EXPECT_EQ(c.InputProc->Type, "my_proc"); }},
      {"[general]\ndefaultOutput = devnull\n[input.files::a]\nwalkingInterval = 1s\npollingInterval = 1s\n"
       "[input.journald]\npath = /x\n[input.docker_api::c]\npath = /containers/json\n"
       "[input.prometheus::p]\nendpoint = http://127.0.0.1:1\n[input.mount_stats]\noutput = splunk",
       [](const Configuration& c) {
         // The default was changed to devnull, and entries of the named sections take it as well.
         EXPECT_EQ(c.InputFiles.at("a").Output, "devnull");
         EXPECT_EQ(c.InputPrometheus.at("p").Output, "devnull");
         // Names splunk itself, so the devnull default does not reach it.
         EXPECT_EQ(c.InputMount->Output, "splunk");
         // These two inputs are left out of the filling on purpose, and their outputs have to stay
         // empty.
         EXPECT_EQ(c.InputJournald->Output, "");
         EXPECT_EQ(c.InputDockerApi.at("c").Output, "");
       }},
      {"",
       [](const Configuration& c) {
         // The base sets none of these keys, so each starts at zero and takes its default.
         const Configuration_General& g = *c.General;
         EXPECT_EQ(g.FileInputBufferSize, 256u);
         EXPECT_EQ(g.FileInputLineMaxSize, 1048576u);
         EXPECT_EQ(g.FileInputChecksumSize, 128u);
         EXPECT_EQ(g.WalkerMaximumDepth, 16);
         EXPECT_EQ(g.FileInputMaxIOWait, seconds(5));
       }},
      // Statistics read the proc and cgroup file systems where the host mounts them unless a key says
      // where else; a key that is set stays.
      {"[input.system_stats]\ndisabled.host = false\nstatsInterval = 1s\n"
       "[input.proc_stats]\nstatsInterval = 1s\n"
       "[input.net_stats]\nstatsInterval = 1s\n[input.net_socket_table]\nstatsInterval = 1s",
       [](const Configuration& c) {
         // Neither path was given in these sections, so each falls back to the usual mount point.
         EXPECT_EQ(c.InputSystem->PathProc, "/proc");
         EXPECT_EQ(c.InputSystem->PathCgroups, "/sys/fs/cgroup");
         EXPECT_EQ(c.InputProc->PathProc, "/proc");
         EXPECT_EQ(c.InputNetworkStats->PathProc, "/proc");
         EXPECT_EQ(c.InputNetworkSocketTable->PathProc, "/proc");
       }},
      {"[input.system_stats]\ndisabled.host = false\nstatsInterval = 1s\npathProc = /rootfs/proc\n"
       "pathCgroups = /rootfs/sys/fs/cgroup\n[input.net_socket_table]\npathProc = /host/proc",
       [](const Configuration& c) {
         // Paths that were given are kept, for the process and the cgroup file system alike.
         EXPECT_EQ(c.InputSystem->PathProc, "/rootfs/proc");
         EXPECT_EQ(c.InputSystem->PathCgroups, "/rootfs/sys/fs/cgroup");
         EXPECT_EQ(c.InputNetworkSocketTable->PathProc, "/host/proc");
         // Applying path defaults must not create a section that was not configured.
         EXPECT_FALSE(c.InputProc.has_value());
       }},
      {"[general]\nfileInputBufferSize = 1K\nwalkerMaximumDepth = 3",
       [](const Configuration& c) {
         // The suffix K counts as 1024 when the text is read; being nonzero, both values then
         // escape the defaults.
         EXPECT_EQ(c.General->FileInputBufferSize, 1024u);
         EXPECT_EQ(c.General->WalkerMaximumDepth, 3);
       }},
  };
  for (const auto& c : cases) {
    Configuration config = Build(c.extra);
    core::Error err = config.Validate(false);
    // Ends the test at the first refused row, as the field checks below mean little on a
    // configuration that was only partly completed.
    ASSERT_TRUE(err.ok()) << c.extra << ": " << err.message();
    // A null check leaves the std::function empty, and calling an empty one would throw.
    if (c.check) c.check(config);
  }
}

// Sets off several notices in one run and looks for each on its own stream: informational messages
// on standard output, warnings on standard error.
TEST(Validate, VerboseNotices) {
  Configuration config = Build(
      "[general]\nannotationsSubdomain = fernwick\n[input.system_stats]\ndisabled = true\ntype = custom\n"
      "[output.splunk]\nthreads = 100000");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Passes without a statsInterval because disabled = true switches both forms off, so the notices
  // are all that is left to observe.
  ASSERT_TRUE(config.Validate(true).ok());
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(out,
              HasSubstr("input.system_stats/disabled is obsolete, use input.system_stats/disabled.host and "
                        "input.system_stats/disabled.cgroup"));
  // Given because the type is custom and neither type.host nor type.cgroup was set beforehand.
  EXPECT_THAT(err, HasSubstr("input.system_stats/type uses custom value custom, use dedicated values"));
  EXPECT_THAT(err,
              HasSubstr("annotationSubdomain fernwick is reserved for using for all fernwick deployments"));
  // The 100000 threads asked for exceed the limit on any machine with fewer than 6250 processors.
  EXPECT_THAT(err, HasSubstr(fmt::format("limiting number of threads to {}", 16 * AvailableProcessors())));
  // The reserved name brings a warning only; the value is left as it was.
  EXPECT_EQ(config.General->AnnotationsSubdomain, "fernwick");

  // The same reserved name again, this time with verbose off, to show that the flag alone silences
  // the warning.
  Configuration quiet = Build("[general]\nannotationsSubdomain = fernwick\n");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(quiet.Validate(false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The level -1 stands both for the default and for a name that is not recognised, so
// GetCompressionLevel cannot report a mistake; VerifyCompressionLevel tells the two apart. The
// digit 0 is refused although NoCompression yields level 0.
TEST(CompressionLevel, LevelsAndVerification) {
  const struct {
    const char* text;
    int level;
    bool valid;
  } cases[] = {
      {"", -1, true},      {"default", -1, true}, {"Default", -1, true}, {"NoCompression", 0, true},
      {"1", 1, true},      {"9", 9, true},        {"0", -1, false},      {"10", -1, false},
      {"best", -1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetCompressionLevel(c.text), c.level) << c.text;
    EXPECT_EQ(VerifyCompressionLevel(c.text).ok(), c.valid) << c.text;
  }
  // The message quotes the name as it was written, capital included.
  EXPECT_EQ(VerifyCompressionLevel("Best").message(), "unexpected compression level = Best");
}

}  // namespace
}  // namespace fernwick::configuration

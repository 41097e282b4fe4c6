/*
 * Exercises the loader end to end: most tests write small INI files into a temporary directory,
 * call GetConfiguration and compare the resulting fields, the error and the captured output.
 * Minimal supplies a text that passes validation, so a test adds only the keys it is about.
 * LoadTest holds the directory and its Write helper returns the path to load. The last test skips
 * files and validation and unmarshals parsed text directly.
 */
#include "configuration/load.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/ini/unmarshal.h"
#include "testing/temp_dir.h"

namespace fernwick::configuration {
namespace {

namespace fs = std::filesystem;
using core::Result;
using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// A valid configuration with extra keys in [general] and [output.splunk]. Within one file a repeated
// section header starts the section afresh, so extra keys go in here rather than behind it.
std::string Minimal(const std::string& general = "", const std::string& splunk = "") {
  // The extra [general] keys follow the fixed ones, and a later line for the same key wins, so a
  // test can replace environment or logLevel simply by passing it again.
  return "[general]\nenvironment = docker\nlogLevel = info\ndefaultOutput = splunk\n" + general +
         "\n[output.splunk]\nurl = https://hec.example:8088/services/collector/event/1.0\n"
         "token = 00000000-0000-0000-0000-000000000000\n" +
         splunk + "\n";
}

class LoadTest : public ::testing::Test {
 protected:
  // Creates missing parent directories and replaces a file that already exists. The stream is a
  // temporary, so the text is flushed and the file closed before the path is returned.
  std::string Write(const std::string& relative, const std::string& text) {
    const fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }

  fernwick::testing::TempDir temp_;
  // Has to be declared after temp_, since members are initialized in order of declaration.
  const fs::path dir_ = temp_.path();
};

// Covers both orders: the one in which files are found and the one in which they are read. The
// values checked at the end show which file won for each key.
TEST_F(LoadTest, DirectoryTreeIsReadInBaseNameOrder) {
  Write("10-general.conf", "[general]\nhostname = top\nlogLevel = info\n");
  Write("sub/05-outputs.conf", Minimal("hostname = first\nlogLevel = debug"));
  Write("sub/10-general.conf", "[general]\nhostname = sub\n");
  // None of the next four may be read: the extension is compared with case, ".bak" is what follows
  // the last dot, and a leading dot hides files and whole directories.
  Write("a.CONF", "[general]\nhostname = upper-case extension\n");
  Write("a.conf.bak", "[general]\nhostname = backup\n");
  Write(".hidden.conf", "[general]\nhostname = hidden\n");
  Write(".hidden/inner.conf", "[general]\nhostname = hidden dir\n");
  Write("zz-target.txt", "[general]\nenvironment = linux\n");
  // The target does not end in ".conf", so its environment can only arrive through the link, whose
  // name does. Its 99 sorts last, so linux replaces the docker of 05-outputs.conf.
  fs::create_symlink(dir_ / "zz-target.txt", dir_ / "sub/99-link.conf");
  fs::create_directory_symlink(dir_ / "sub", dir_ / "sub-link");  // a link is never walked into

  Result<std::vector<std::string>> found = FindConfigurationFiles(dir_.string());
  ASSERT_TRUE(found.ok()) << found.error().message();
  const std::string d = dir_.string();
  // Found order is by name within each directory, so the top-level 10-general.conf comes ahead of
  // sub/05-outputs.conf here, although it is read after it.
  EXPECT_THAT(*found, ElementsAre(d + "/10-general.conf", d + "/sub/05-outputs.conf",
                                  d + "/sub/10-general.conf", d + "/sub/99-link.conf"));

  ::testing::internal::CaptureStdout();
  // The verbose flag is what makes the loader log a line per file, and the order of those lines is
  // the reading order.
  Result<Configuration> c = GetConfiguration(d, "", "", true);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(c.ok()) << c.error().message();
  const size_t first = out.find("reading configuration from " + d + "/sub/05-outputs.conf");
  const size_t second = out.find("reading configuration from " + d + "/10-general.conf");
  const size_t third = out.find("reading configuration from " + d + "/sub/10-general.conf");
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // find gives npos, the largest size_t, for a missing line. The two comparisons above already
  // fail if the first or second is missing, so only the third needs its own check.
  EXPECT_NE(third, std::string::npos);
  EXPECT_EQ(c->General->Hostname, "sub");       // the later of the two 10-general.conf files
  EXPECT_EQ(c->General->LogLevel, "info");      // 10-general.conf over 05-outputs.conf
  EXPECT_EQ(c->General->Environment, "linux");  // read through the link
  EXPECT_EQ(c->General->FieldsPrefix, "linux_");
  EXPECT_GT(c->General->ClkTck, 0);
}

// The ".conf" filter belongs to the directory walk; a path that names a file directly skips it.
TEST_F(LoadTest, AFileIsReadWhateverItsName) {
  const std::string path = Write("settings.ini", Minimal());
  Result<Configuration> c = GetConfiguration(path, "", "", false);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->General->Environment, "docker");
  EXPECT_EQ(c->General->FieldsPrefix, "docker_");
}

TEST_F(LoadTest, OverrideVariablesAloneMakeAConfiguration) {
  // After the prefix a name reads as section, two underscores, key. The last entry instead carries
  // the whole assignment in its value, which splits at the first "=", leaving "a=b" as the
  // setting.
  const char* vars[][2] = {
      {"FWLOADTEST_general__environment", "linux"},
      {"FWLOADTEST_general__logLevel", "warn"},
      {"FWLOADTEST_general__defaultOutput", "devnull"},
      {"FWLOADTEST_output.splunk__url", "https://127.0.0.1:8088/services/collector/event/1.0"},
      {"FWLOADTEST_output.splunk__token", "t"},
      {"FWLOADTEST_SECOND", "output.splunk::second__defaultIndex=a=b"},
  };
  for (auto& v : vars) ASSERT_EQ(setenv(v[0], v[1], 1), 0);
  Result<Configuration> c = GetConfiguration("", "FWLOADTEST_", "", false);
  // Removed before the first assertion, because a failing ASSERT leaves the test and would hand
  // the variables on to later tests.
  for (auto& v : vars) unsetenv(v[0]);
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->General->LogLevel, "warn");
  EXPECT_EQ(c->OutputSplunks.at("second").DefaultIndex, "a=b");
  // Only defaultIndex is given for the named section; its token comes from [output.splunk].
  EXPECT_EQ(c->OutputSplunks.at("second").Token, "t");
}

TEST_F(LoadTest, EnvironmentTypeAndFieldsPrefix) {
  // The rows show that a non-empty argument beats the file, that a prefix from the file is kept,
  // and that a type the loader does not know gets an empty prefix instead of an error.
  const struct {
    const char* general;
    const char* flag;
    const char* environment;
    const char* prefix;
  } cases[] = {
      {"environment = docker", "", "docker", "docker_"},
      {"environment = docker", "kubernetes", "kubernetes", "kubernetes_"},
      {"environment = docker\nfieldsPrefix = my_", "", "docker", "my_"},
      {"environment = openshift", "", "openshift", "openshift_"},
      {"environment = wincontainers", "", "wincontainers", "wincontainers_"},
      {"environment = other", "", "other", ""},
  };
  for (const auto& c : cases) {
    // The file now sets environment three times: docker from Minimal, then empty, then the value
    // of the row. The last one counts. Each round overwrites the same env.conf.
    const std::string path = Write("env.conf", Minimal(std::string("environment =\n") + c.general));
    Result<Configuration> config = GetConfiguration(path, "", c.flag, false);
    ASSERT_TRUE(config.ok()) << c.general << ": " << config.error().message();
    EXPECT_EQ(config->General->Environment, c.environment);
    EXPECT_EQ(config->General->FieldsPrefix, c.prefix);
  }

  // Here the empty value comes last and no argument replaces it, so parsing succeeds and
  // validation is the step that fails.
  const std::string path = Write("env.conf", Minimal("environment ="));
  ::testing::internal::CaptureStderr();
  Result<Configuration> none = GetConfiguration(path, "", "", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Configuration validation failed\n");
  EXPECT_EQ(none.error().message(),
            "environment is not set, verify that you specified correct path to configuration");
}

TEST_F(LoadTest, NamedSplunkSectionsInheritWhatTheyLeaveUnset) {
  // Three named sections, each leaving out something different: own-urls has only an endpoint,
  // only-token only a token, and own-ack has an acknowledgement URL plus a zero and an empty
  // value.
  const std::string path = Write("outputs.conf", Minimal("", R"(
urls.2 = https://hec2.example:8088/services/collector/event/1.0
ackUrl = https://hec.example:8088/services/collector/ack
ackUrls.2 = https://hec2.example:8088/services/collector/ack
ackEnabled = true
threads = 100000
compressionLevel = 5
[output.splunk::own-urls]
urls.1 = https://other:8088/services/collector/event/1.0
[output.splunk::only-token]
token = own
[Output.Splunk::Own-Ack]
ackUrl = https://mine:8088/services/collector/ack
threads = 0
compressionLevel =
)"));
  Result<Configuration> c = GetConfiguration(path, "", "", false);
  ASSERT_TRUE(c.ok()) << c.error().message();
  const int max_threads = 16 * AvailableProcessors();
  const auto& main = *c->OutputSplunk;
  // The limit is 16 threads per processor, so with 8 processors 100000 becomes 128.
  EXPECT_EQ(main.Threads, std::min(100000, max_threads));

  const auto& own_urls = c->OutputSplunks.at("own-urls");
  // Setting urls.1 alone blocks both the url and the urls.2 of the main section, so the endpoints
  // of the two sections are not mixed.
  EXPECT_FALSE(own_urls.Url.has_value());
  EXPECT_THAT(own_urls.Urls, ElementsAre(Pair("1", "https://other:8088/services/collector/event/1.0")));
  EXPECT_EQ(own_urls.Token, main.Token);
  EXPECT_EQ(own_urls.Threads, main.Threads);  // already clamped
  EXPECT_EQ(own_urls.AckUrl, main.AckUrl);
  EXPECT_EQ(own_urls.AckUrls, main.AckUrls);

  const auto& only_token = c->OutputSplunks.at("only-token");
  EXPECT_EQ(only_token.Token, "own");
  EXPECT_EQ(only_token.Url, main.Url);
  EXPECT_EQ(only_token.Urls, main.Urls);
  EXPECT_EQ(only_token.AckEnabled, true);

  // The header was written as Own-Ack, yet the section is found under its lower-case name.
  const auto& own_ack = c->OutputSplunks.at("own-ack");
  EXPECT_EQ(own_ack.AckUrl, "https://mine:8088/services/collector/ack");
  EXPECT_EQ(own_ack.AckUrls, main.AckUrls);  // the family is taken on its own
  EXPECT_EQ(own_ack.Threads, 0);             // set, so kept
  EXPECT_EQ(own_ack.CompressionLevel, "");   // present with an empty value counts as set
  EXPECT_FALSE(c->OutputSplunks.contains("second"));
}

// Each row names a path to load, a part of the expected error and, where it is not empty, the
// exact text on standard error. The files are written while the table is being built.
TEST_F(LoadTest, Failures) {
  const std::string d = dir_.string();
  const struct {
    std::string conf;
    std::string error;  // a part of the error text
    std::string stderr_text;
  } cases[] = {
      {d + "/missing", "stat " + std::string(d) + "/missing", "Failed to read stat for " + d + "/missing\n"},
      {Write("bad-value/a.conf", Minimal("addon = maybe")),
       "section [general], key='addon'. Failed to parse.", ""},
      {Write("no-general/a.conf", "[general]\n[output.splunk]\ntoken = t\n"),
       "no configuration, general is nil", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    Result<Configuration> config = GetConfiguration(c.conf, "", "", false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(config.ok()) << c.conf;
    EXPECT_THAT(config.error().message(), HasSubstr(c.error));
    if (!c.stderr_text.empty()) {
      EXPECT_EQ(err, c.stderr_text);
    }
  }
  ::testing::internal::CaptureStderr();
  // Unmarshalling sees the merged content and not single files, so the line names the path passed
  // in, here the directory.
  GetConfiguration(d + "/bad-value", "", "", false).error();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to parse configuration file " + d + "/bad-value\n");

  fs::create_directory(dir_ / "broken");
  // A dangling link still counts as a file during the walk and only fails when it is opened.
  fs::create_symlink(dir_ / "nowhere", dir_ / "broken/x.conf");
  ::testing::internal::CaptureStderr();
  Result<Configuration> broken = GetConfiguration(d + "/broken", "", "", false);
  // Two lines are expected because ReadConfFile reports the failed open and GetConfiguration then
  // reports the file it gave up on.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to open configuration file " + d + "/broken/x.conf\nFailed to parse configuration file " +
                d + "/broken/x.conf\n");
  EXPECT_EQ(broken.error().sys_errno(), ENOENT);
}

TEST_F(LoadTest, SectionDetails) {
  // The directory paths are spliced in between raw strings. Only path.b exists, so FindWorkingPath
  // has to pass over path and path.a before it succeeds.
  const std::string path = Write("a.conf", Minimal() + R"(
[input.journald]
path = )" + (dir_ / "missing").string() + R"(
path.a = )" + (dir_ / "also-missing").string() +
                                               R"(
path.b = )" + dir_.string() + R"(
startFromRel = 1h
[input.system_stats]
statsInterval = 10s
[pipe.join::java]
patternRegex = ^\S
matchRegex.stream = stdout
matchRegex.empty =
[diagnostics::node_entropy]
settings.interval = 1h
settings.threshold = 100
)");
  Result<Configuration> c = GetConfiguration(path, "", "", false);
  ASSERT_TRUE(c.ok()) << c.error().message();

  const auto& journald = *c->InputJournald;
  EXPECT_EQ(journald.StartFromRel, hours(1));
  // The section sets only startFromRel, which fills this field as well.
  EXPECT_EQ(journald.TooOldEvents, hours(1));
  EXPECT_EQ(*journald.FindWorkingPath(), dir_.string());
  Configuration_InputJournald nowhere;
  nowhere.Path = (dir_ / "missing").string();
  EXPECT_EQ(nowhere.FindWorkingPath().error().message(), "could not locate journald path");

  const auto& stats = *c->InputSystem;
  // A switch that the section does not mention stays unset, which is different from false.
  EXPECT_FALSE(stats.Disabled.has_value());
  EXPECT_FALSE(stats.DisabledHost.has_value());
  EXPECT_FALSE(stats.DisabledCgroup.has_value());

  const auto& join = c->PipeJoinPatterns.at("java");
  EXPECT_EQ(join.MatchRegex.at("stream").String(), "stdout");
  // The key with an empty pattern keeps its entry in the map, but the Regexp in it is not valid.
  EXPECT_FALSE(join.MatchRegex.at("empty").valid());
  EXPECT_THAT(c->Diagnostics.at("node_entropy").Settings,
              ElementsAre(Pair("interval", "1h"), Pair("threshold", "100")));
  EXPECT_THAT(c->General->Fields, IsEmpty());
  EXPECT_THAT(c->InputFiles, IsEmpty());
}

// Calls UnmarshalContent directly, so neither validation nor inheritance takes part. With 2h and
// 1h both given, the result is one hour.
TEST(Unmarshal, JournaldStartFromRelWinsOverTooOldEvents) {
  Configuration c;
  ASSERT_TRUE(core::ini::UnmarshalContent(
                  core::ini::Parse("[input.journald]\ntooOldEvents = 2h\nstartFromRel = 1h\n"), &c)
                  .ok());
  EXPECT_EQ(c.InputJournald->TooOldEvents, hours(1));

  Configuration only_named;
  ASSERT_TRUE(
      core::ini::UnmarshalContent(core::ini::Parse("[output.splunk::second]\ntoken = x\n"), &only_named)
          .ok());
  // A named section does not bring the plain [output.splunk] into being.
  EXPECT_FALSE(only_named.OutputSplunk.has_value());
  EXPECT_THAT(only_named.OutputSplunks, ElementsAre(Pair("second", ::testing::_)));
}

}  // namespace
}  // namespace fernwick::configuration

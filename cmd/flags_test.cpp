#include "cmd/flags.h"

#include <gtest/gtest.h>

namespace fernwick::cmd {
namespace {

TEST(FlagSet, ParsesTheUsualForms) {
  struct Case {
    std::vector<std::string> args;
    std::string conf;
    bool stream;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, "default", false, {}},
      {{"-conf", "/etc/x"}, "/etc/x", false, {}},
      {{"--conf=/etc/y", "-stream"}, "/etc/y", true, {}},
      {{"-stream=false", "-conf="}, "", false, {}},
      {{"-stream=T", "extra", "-conf", "z"}, "default", true, {"extra", "-conf", "z"}},
      {{"--", "-conf", "z"}, "default", false, {"-conf", "z"}},
  };
  for (const Case& c : cases) {
    FlagSet set("test");
    std::string& conf = set.String("conf", "default", "Path");
    bool& stream = set.Bool("stream", false, "stream it");
    std::string err;
    ASSERT_EQ(set.Parse(c.args, err), FlagSet::Outcome::kOk) << err;
    EXPECT_EQ(conf, c.conf);
    EXPECT_EQ(stream, c.stream);
    EXPECT_EQ(set.rest(), c.rest);
  }
}

TEST(FlagSet, ComplaintsComeWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string first_line;
  } cases[] = {
      {{"-nope"}, FlagSet::Outcome::kError, "flag provided but not defined: -nope"},
      {{"-conf"}, FlagSet::Outcome::kError, "flag needs an argument: -conf"},
      {{"-stream=maybe"},
       FlagSet::Outcome::kError,
       "invalid boolean value \"maybe\" for -stream: parse error"},
      {{"---x"}, FlagSet::Outcome::kError, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::kHelp, "Usage of test:"},
      {{"--help"}, FlagSet::Outcome::kHelp, "Usage of test:"},
  };
  for (const Case& c : cases) {
    FlagSet set("test");
    set.String("conf", "", "Path to configuration file");
    set.Bool("stream", false, "stream content to stdout");
    std::string err;
    EXPECT_EQ(set.Parse(c.args, err), c.outcome);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line);
    EXPECT_NE(err.find("Usage of test:\n  -conf string\n    \tPath to configuration file\n  -stream\n"),
              std::string::npos)
        << err;
  }
}

TEST(FlagSet, UsageShowsNonEmptyDefaults) {
  FlagSet set("monitor");
  set.String("log-level", "debug", "Override log level");
  set.Bool("on", true, "switch");
  EXPECT_EQ(set.Usage(),
            "Usage of monitor:\n  -log-level string\n    \tOverride log level (default \"debug\")\n"
            "  -on\n    \tswitch (default true)\n");
}

}  // namespace
}  // namespace fernwick::cmd

/*
 * Checks the levelled logger by what it writes: most tests capture standard output or standard
 * error, log a few lines and compare the text. The level belongs to the whole process, so the
 * fixture puts it back to info around each test. The log counters are shared in the same way and
 * are not reset here, so tests compare them with a reading taken beforehand. Expensive and its fmt
 * formatter show whether a call formatted its arguments at all.
 */
#include "core/log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/error.h"
#include "core/metrics/metrics.h"

namespace fernwick::core::log {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The lookup creates a missing counter at zero, so this also works before the first line of that
// level.
int64_t Count(const char* name) { return metrics::GetCounter(name)->Get(); }

// A value that counts how often it is formatted.
struct Expensive {
  // Static, so that copies made on the way to the formatter share one count and the const format()
  // below can raise it.
  static inline int formatted = 0;
};

}  // namespace
}  // namespace fernwick::core::log

// A specialisation has to stand in a namespace that encloses fmt's template, and before the first
// call that formats the type, so the test's own namespaces are closed here and opened again after
// it.
template <>
struct fmt::formatter<fernwick::core::log::Expensive> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const fernwick::core::log::Expensive&, Context& ctx) const {
    fernwick::core::log::Expensive::formatted++;
    return fmt::formatter<std::string_view>::format("expensive", ctx);
  }
};

namespace fernwick::core::log {
namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetLevel("info"); }
  void TearDown() override { SetLevel("info"); }
};

TEST_F(LogTest, LineShape) {
  CaptureStdout();
  // The expected number is that of the next line, where Info() is called. The two statements must
  // stay adjacent.
  const int line = __LINE__ + 1;
  Info().Printf("hello {} {}", "world", 42);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       R"(INFO [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )"
                       R"(/.*/core/log/log_test\.cpp:[0-9]+: hello world 42
)"));
  // The pattern above accepts any line number; this pins it to the caller's, which shows that the
  // logger does not report a place of its own.
  EXPECT_NE(out.find(fmt::format("log_test.cpp:{}: ", line)), std::string::npos) << out;
}

TEST_F(LogTest, LevelsGoToTheirStreams) {
  // The lowest level lets all six lines through, so each stream must show exactly its three, in
  // the order they were logged.
  SetLevel("trace");
  CaptureStdout();
  CaptureStderr();
  Trace().Print("t");
  Debug().Print("d");
  Info().Print("i");
  Warn().Print("w");
  Error().Print("e");
  Fatal().Print("f");
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_THAT(out, ::testing::ContainsRegex("^TRACE .*: t\nDEBUG .*: d\nINFO .*: i\n$"));
  EXPECT_THAT(err, ::testing::ContainsRegex("^WARN .*: w\nERROR .*: e\nFATAL .*: f\n$"));
}

// A level enables itself and those more severe: "warn" gives 0, 0, 0, 1, 1, 1. Names match
// whatever their case, as the three spellings of warn show. The loggers are local, so the
// process's level stays as it is.
TEST_F(LogTest, LevelNames) {
  struct Case {
    const char* name;
    bool trace, debug, info, warn, error, fatal;
  } cases[] = {
      {"trace", 1, 1, 1, 1, 1, 1}, {"DEBUG", 0, 1, 1, 1, 1, 1}, {"", 0, 0, 1, 1, 1, 1},
      {"Info", 0, 0, 1, 1, 1, 1},  {"WARN", 0, 0, 0, 1, 1, 1},  {"Warn", 0, 0, 0, 1, 1, 1},
      {"warn", 0, 0, 0, 1, 1, 1},  {"error", 0, 0, 0, 0, 1, 1}, {"fatal", 0, 0, 0, 0, 0, 1},
  };
  for (const Case& c : cases) {
    Logger l(c.name);
    EXPECT_EQ(l.TraceEnabled(), c.trace) << c.name;
    EXPECT_EQ(l.DebugEnabled(), c.debug) << c.name;
    EXPECT_EQ(l.InfoEnabled(), c.info) << c.name;
    EXPECT_EQ(l.WarnEnabled(), c.warn) << c.name;
    EXPECT_EQ(l.ErrorEnabled(), c.error) << c.name;
    EXPECT_EQ(l.FatalEnabled(), c.fatal) << c.name;
  }
}

TEST_F(LogTest, UnsupportedLevelEnablesEverythingAfterAPlainMessage) {
  // The constructor itself writes the message, so capturing has to begin before the logger is
  // made.
  CaptureStderr();
  Logger l("Verbose");
  std::string err = GetCapturedStderr();
  // The name comes back in lower case, "Verbose" as 'verbose', and the line carries neither a
  // level nor a caller.
  EXPECT_THAT(err,
              ::testing::MatchesRegex(
                  R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} Unsupported log level 'verbose'
)"));
  EXPECT_TRUE(l.TraceEnabled());
}

TEST_F(LogTest, DisabledCallsCountButNeitherFormatNorWrite) {
  SetLevel("warn");
  const int64_t before = Count("logger_info_counter");
  Expensive::formatted = 0;
  CaptureStdout();
  // The argument type is checked by fmt as usual, but its formatter must not run while info is
  // off.
  Info().Printf("value {}", Expensive{});
  Info().Print(Expensive{});
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(Expensive::formatted, 0);
  // One Printf and one Print make two, although neither wrote a line.
  EXPECT_EQ(Count("logger_info_counter"), before + 2);

  const int64_t warn_before = Count("logger_warn_counter");
  CaptureStderr();
  Warn().Printf("value {}", Expensive{});
  // The text is not needed, but the capture has to be ended: gtest allows only one per stream at a
  // time.
  GetCapturedStderr();
  // Still counted from the reset above, so the two info calls added nothing and the warning
  // formatted its value exactly once.
  EXPECT_EQ(Expensive::formatted, 1);
  EXPECT_EQ(Count("logger_warn_counter"), warn_before + 1);
}

TEST_F(LogTest, FatalAlwaysWritesAndNeverExits) {
  SetLevel("fatal");
  CaptureStderr();
  CaptureStdout();
  Error().Print("hidden");
  // Reaching the statements after this one is what shows that a fatal line does not end the
  // process.
  Fatal().Printf("still {}", "here");
  getInstance().WithPrefix("p - ").Fatal().Print("prefixed");
  EXPECT_EQ(GetCapturedStdout(), "");
  std::string err = GetCapturedStderr();
  EXPECT_THAT(err, ::testing::ContainsRegex("^FATAL .*: still here\nFATAL .*: p - prefixed\n$"));
}

// The limit is 10240 bytes for prefix and message together: 20 + 10220 just fits, 20 + 10230 is
// cut. A cut text keeps its first 9216 bytes and gains the 15 of "... (truncated)", 9231 in all.
TEST_F(LogTest, TruncationCountsThePrefix) {
  struct Case {
    size_t prefix, message;
    bool cut;
  } cases[] = {{0, 10240, false}, {0, 10241, true}, {20, 10230, true}, {20, 10220, false}};
  for (const Case& c : cases) {
    Logger l = getInstance().WithPrefix(std::string(c.prefix, 'p'));
    CaptureStdout();
    l.Info().Print(std::string(c.message, 'm'));
    std::string out = GetCapturedStdout();
    // The first colon followed by a space ends the header, since those in the time and before the
    // line number have no space after them. The final line break is left out of the text by the -
    // 1 below.
    const size_t text_start = out.find(": ") + 2;
    std::string text = out.substr(text_start, out.size() - text_start - 1);
    if (c.cut) {
      EXPECT_EQ(text.size(), 9231u);
      EXPECT_EQ(text.substr(9216), "... (truncated)");
      EXPECT_EQ(text.substr(0, c.prefix), std::string(c.prefix, 'p'));
    } else {
      EXPECT_EQ(text.size(), c.prefix + c.message);
    }
  }
}

// The levelled Print does not add a second break to a text that ends with one, whereas the free
// Printf adds its own regardless, hence the empty line after "plain 1". The free Printf also
// writes no header.
TEST_F(LogTest, LineBreaks) {
  CaptureStdout();
  Info().Print("ends with a break\n");
  Printf("plain {}\n", 1);
  Printf("plain {}", 2);
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, ::testing::EndsWith(": ends with a break\nplain 1\n\nplain 2\n"));
}

// Values reach log lines from containers, pods, API answers and file names: none of them may end the line
// and start one that reads as the daemon's.
TEST_F(LogTest, ControlCharactersOfValuesAreEscaped) {
  struct Case {
    // The value with a NUL needs its length, 14 bytes, because a plain literal would end at the
    // NUL. Literals are split before "b" and "c" because a hex escape takes in every hex digit
    // that follows it.
    std::string value;
    // A backslash in a value stays single, so an escaped break and a value that really holds a
    // backslash and an n look the same in the log.
    std::string shown;
  } cases[] = {
      {"v\n2026-01-01T00:00:00Z FAKE injected", "v\\n2026-01-01T00:00:00Z FAKE injected"},
      {"a\r\nb", "a\\r\\nb"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {std::string("nul\0bell\a\tdel\x7f", 14), "nul\\x00bell\\a\\tdel\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},                     // NEL, a C1 control in UTF-8
      {"caf\xc3\xa9 \xc2\xa0 \xc2", "caf\xc3\xa9 \xc2\xa0 \xc2"},  // text, no-break space, a stray byte
      {"back\\slash", "back\\slash"},
      // Line and paragraph separators, and the bidirectional embeddings, overrides and isolates that could
      // make a line read in another order than it is written.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a\\u2028b\\u2029c"},
      {"x\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
       "x\\u202a\\u202b\\u202c\\u202d\\u202e"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9y", "\\u2066\\u2067\\u2068\\u2069y"},
      // Other characters of the same block, and the lead byte alone or cut short, are text.
      {"\xe2\x80\x94 \xe2\x82\xac \xe2\x80\xa7 \xe2\x81\xa5 \xe2\x80",
       "\xe2\x80\x94 \xe2\x82\xac \xe2\x80\xa7 \xe2\x81\xa5 \xe2\x80"},
  };
  for (const Case& c : cases) {
    CaptureStdout();
    // The value goes in as a string and as a view, as both argument types have to be escaped.
    Info().Printf("value {} and {}", c.value, std::string_view(c.value));
    std::string out = GetCapturedStdout();
    EXPECT_THAT(out, ::testing::EndsWith(": value " + c.shown + " and " + c.shown + "\n")) << out;
    // The line's own break must be the only one.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  }

  // The same wherever a value enters: an error, a prefix, Print; the format is the daemon's.
  CaptureStdout();
  CaptureStderr();
  Warn().Printf("invalid annotation {}={}. {}", "logs-bogus", "v\nFAKE", core::Error("bad\nFAKE"));
  WithPrefix("pod a\nFAKE - ").Warn().Print("x");
  // Only the inner break is escaped; the last one merely ends the line.
  Info().Print("a\nFAKE\n");
  // Padding counts the value before escaping: "a\n" is two characters, so width 4 adds two spaces,
  // and the third one in the expected text belongs to the header. The break in the format string
  // itself stays a real one.
  Info().Printf("{:>4}|{}\nsecond line of the daemon's own {{}}", "a\n", 7);
  // The width takes the argument after its value: 1, then "a\nb" with width 4, then "c\n". Three
  // characters in a width of 4 leave one space of padding. Escaping must not shift which argument
  // is which.
  Info().Printf("{} {:>{}}|{}", 1, "a\nb", 4, "c\n");  // a width from an argument
  std::string err = GetCapturedStderr();
  std::string out = GetCapturedStdout();
  // Four backslashes here are two in the regular expression, which match the single one written.
  EXPECT_THAT(err, ::testing::ContainsRegex(": invalid annotation logs-bogus=v\\\\nFAKE. bad\\\\nFAKE\n"));
  EXPECT_THAT(err, ::testing::ContainsRegex(": pod a\\\\nFAKE - x\n"));
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(out, ::testing::HasSubstr(": a\\nFAKE\n"));
  EXPECT_THAT(out, ::testing::HasSubstr(":   a\\n|7\nsecond line of the daemon's own {}\n"));
  EXPECT_THAT(out, ::testing::EndsWith(": 1  a\\nb|c\\n\n"));
}

TEST_F(LogTest, PrefixesReplaceAndSnapshotTheLevel) {
  // The second prefix takes the place of the first instead of following it. This logger is made
  // while the level is info and keeps that, so its debug line stays unwritten after
  // SetLevel("debug").
  Logger before = WithPrefix("first - ").WithPrefix("second - ");
  SetLevel("debug");
  Logger after = WithPrefix("after - ");
  CaptureStdout();
  before.Debug().Print("not written");
  before.Info().Print("one");
  after.Debug().Print("two");
  std::string out = GetCapturedStdout();
  EXPECT_THAT(out, ::testing::ContainsRegex("^INFO .*: second - one\nDEBUG .*: after - two\n$"));
}

}  // namespace
}  // namespace fernwick::core::log

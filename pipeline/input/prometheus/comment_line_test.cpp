/*
 * Runs the hand-written comment matcher and the two regular expressions it stands for over the
 * same lines, each line with both keywords, and requires the same verdict and, on a match, the
 * same name and text. The expressions are the reference, so a new case needs only its line in the
 * table and no expected result.
 */
#include "pipeline/input/prometheus/comment_line.h"

#include <gtest/gtest.h>

#include "core/regexp.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

// The expressions the matcher stands for, as the exposition format's comments are usually matched.
std::vector<std::string_view> ByExpression(std::string_view line, std::string_view keyword) {
  static const core::Regexp help =
      core::Regexp::Compile(R"(^#\s+HELP\s+(?P<metric_name>[^\s]+)\s+(.+)$)").value();
  static const core::Regexp type =
      core::Regexp::Compile(R"(^#\s+TYPE\s+(?P<metric_name>[^\s]+)\s+(.+)$)").value();
  return (keyword == "HELP" ? help : type).FindStringSubmatch(line);
}

TEST(CommentLine, MatchesExactlyWhatTheExpressionsMatch) {
  const std::string_view lines[] = {
      "# HELP up Whether the target is up.",
      "# TYPE up gauge",
      "#  HELP\tup \t text with  blanks ",
      "# HELP up  ",
      "# HELP up ",
      "# HELP up",
      "# HELP  ",
      "#HELP up text",
      "# HELPup text",
      "# help up text",
      "# TYPE up\ngauge",
      "# TYPE up \ngauge",
      "# TYPE up \n",
      "# TYPE up \n ",
      "#\nTYPE up gauge",
      "# TYPE up\x0bgauge x",
      "# TYPE \xff\xfe \xc3\x28",
      "# TYPE",
      "#",
      "",
      " # TYPE up gauge",
  };
  for (std::string_view line : lines) {
    for (std::string_view keyword : {"HELP", "TYPE"}) {
      std::string_view name, text;
      const bool matched = MatchCommentLine(line, keyword, &name, &text);
      const std::vector<std::string_view> want = ByExpression(line, keyword);
      // An empty result means no match; otherwise index 1 holds the name and index 2 the text. The
      // blank-only lines are the delicate ones: two blanks after "up" match with a text of one
      // blank, a single one does not match.
      ASSERT_EQ(matched, !want.empty()) << keyword << " in " << line;
      if (!matched) continue;
      EXPECT_EQ(name, want[1]) << line;
      EXPECT_EQ(text, want[2]) << line;
    }
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::prometheus

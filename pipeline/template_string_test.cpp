/*
 * Expands small templates with TemplateString and compares the text, and for faulty templates the
 * log as well. The tests go through the fixture's Expand, which searches two field sets with a
 * null entry between them and returns the text together with what was written to stderr. Tables
 * cover ordinary and faulty templates, one test bounds the output of calls that multiply their
 * input, and the last feeds in a fixed moment.
 */
#include "pipeline/template_string.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fernwick::pipeline {
namespace {

using ::testing::HasSubstr;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class TemplateStringTest : public ::testing::Test {
 protected:
  // Both sets hold "image", so the result shows which was searched first. "host" is a field too,
  // yet {{host}} must give the host argument. "pid" is a number, which a template refuses. "uni"
  // begins with the two UTF-8 bytes of é.
  TemplateStringTest() {
    pod_.V.emplace("container_name", "web");
    pod_.V.emplace("image", "nginx");
    pod_.V.emplace("pid", 7);
    pod_.V.emplace("host", "field-host");
    pod_.V.emplace("spaced", "a b/c");
    pod_.V.emplace("uni", "\xC3\xA9;x?y=1&z");
    node_.V.emplace("node", "n1");
    node_.V.emplace("image", "shadowed");
  }

  // Expands with {pod, node} and the host "node-1"; returns the result and what was logged.
  std::pair<std::string, std::string> Expand(std::string_view tmpl, bool keep_unmatched = true,
                                             const core::Time* time = nullptr) {
    // GoogleTest allows one stderr capture at a time, so each call must end the capture it starts,
    // and no caller may hold one open around it.
    CaptureStderr();
    std::string out = TemplateString(tmpl, {&pod_, nullptr, &node_}, "node-1", time, keep_unmatched);
    return {out, GetCapturedStderr()};
  }

  EventFields pod_;
  EventFields node_;
};

TEST_F(TemplateStringTest, Expansions) {
  struct Case {
    std::string tmpl;
    std::string want;
    bool keep_unmatched = true;
  };
  // A coalesce that finds nothing gives "-" even with keep_unmatched set, and a later replace(-,x)
  // leaves that "-" alone. With three braces the outermost pair is plain text. Without a time,
  // {{timestamp}} stays as written.
  const Case cases[] = {
      {"{{container_name}}-logs", "web-logs"},
      {"{{node}}/{{image}}", "n1/nginx"},  // the first set that holds a name decides
      {"{{missing}}", "{{missing}}"},
      {"{{missing}}", "-", false},
      {"{{::coalesce(missing, image)}}", "nginx"},
      {"{{::coalesce(missing, other)}}", "-"},
      {"{{::coalesce(missing, other)::replace(-,x)}}", "-"},
      {"{{container_name::replace(e,E)}}", "wEb"},
      {"{{container_name::replace(w,)::replace(b,B)}}", "eB"},
      {"{{spaced::query_escape()}}", "a+b%2Fc"},
      {"{{spaced::path_escape()}}", "a%20b%2Fc"},
      {"{{uni::path_escape()}}", "%C3%A9%3Bx%3Fy=1&z"},
      {"{{uni::query_escape()}}", "%C3%A9%3Bx%3Fy%3D1%26z"},
      {"{{host}}", "node-1"},
      {"{{host::replace(-,_)}}", "node_1"},
      {"{{timestamp}}", "{{timestamp}}"},
      {"{{Name}} {name} {{container-name}}", "{{Name}} {name} {{container-name}}"},
      {"{{{container_name}}}", "{web}"},
      {"{{container_name}}{{image}}", "webnginx"},
      {"plain text", "plain text"},
      {"{{}}", "{{}}"},
      {"{{}}", "-", false},
      {"{{container_name::upper()}}", "web"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Expand(c.tmpl, c.keep_unmatched).first, c.want) << c.tmpl;
  }
}

TEST_F(TemplateStringTest, ProblemsAreWarnedAboutAndLeaveTraces) {
  struct Case {
    std::string tmpl;
    std::string want;
    std::string warning;
  };
  // {{pid}} alone is kept as written, while coalesce passes over the number to the next name. In
  // the last row the single e of "web" becomes 2^20 after 20 doublings, which adds 1048575 bytes;
  // the 21st would add 1048576 more and is refused, as are the three after it. replace(w,W) adds
  // nothing, so it still runs.
  const Case cases[] = {
      {"{{pid}}", "{{pid}}", "cannot use pid as template (not a string)"},
      {"{{::coalesce(pid, image)}}", "nginx", "cannot use 7 as template (not a string)"},
      {"{{::coalesce(image)}}", "nginx", "expecting at least 2 arguments for coalesce function"},
      {"{{container_name::upper()}}", "web", "unknown function upper()"},
      {"{{container_name::replace(e,E,x)}}", "wEb", "expecting 2 arguments for replace function"},
      // Fewer than two pieces, or nothing to search for: the value stays as it is.
      {"{{container_name::replace(e)}}", "web", "expecting 2 arguments for replace function"},
      {"{{container_name::replace()}}", "web", "expecting 2 arguments for replace function"},
      {"{{container_name::replace(,x)}}", "web", ""},
      // "::" inside arguments splits the call; what follows the broken piece is skipped.
      {"{{container_name::replace(e::x)::replace(w,W)}}", "web", "unknown function replace(e"},
      // Chained calls may add at most 1 MiB in all; a call that would add more leaves its value alone.
      {"{{container_name" +
           [] {
             std::string calls;
             for (int i = 0; i < 24; ++i) calls += "::replace(e,ee)";
             return calls;
           }() +
           "::replace(w,W)}}",
       "W" + std::string(size_t{1} << 20, 'e') + "b",
       "replace function would make the template's values longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto [out, logged] = Expand(c.tmpl);
    EXPECT_EQ(out, c.want) << c.tmpl;
    if (!c.warning.empty()) {
      EXPECT_THAT(logged, HasSubstr("WARN ")) << c.tmpl;
    }
    EXPECT_THAT(logged, HasSubstr(c.warning)) << c.tmpl;
  }
}

TEST_F(TemplateStringTest, CallsCannotGrowAnExpansionWithoutBound) {
  // Nineteen doublings make 524288 e's, a growth of 524287 bytes. In `escapes`, path_escape would
  // add two bytes to each "%", 1048576 in all, and is refused. In `many`, a twentieth doubling
  // brings the first placeholder's growth to 1048575, leaving one byte for the other seven.
  std::string doublings;
  for (int i = 0; i < 19; ++i) doublings += "::replace(e,ee)";
  // Half the allowance in "%" signs, which an escape triples.
  const std::string escapes = "{{container_name" + doublings + "::replace(e,%)::path_escape()}}";
  // Many placeholders share one allowance.
  std::string many;
  for (int i = 0; i < 8; ++i) many += "{{container_name" + doublings + "::replace(e,ee)}}";
  for (const std::string& tmpl : {escapes, many}) {
    auto [out, logged] = Expand(tmpl);
    EXPECT_LE(out.size(), tmpl.size() + (size_t{1} << 20) + 64) << tmpl.substr(0, 40);
    // The function's name is left out because path_escape is refused in one template and replace
    // in the other.
    EXPECT_THAT(logged, HasSubstr("function would make the template's values longer than 1048576 bytes"));
  }
}

TEST_F(TemplateStringTest, Timestamps) {
  const core::Time t = core::FromUnixNanos(1'136'214'245'123'000'000);  // 2006-01-02T15:04:05.123Z
  EXPECT_EQ(Expand("{{timestamp}}", true, &t).first, "2006-01-02T15:04:05Z");
  EXPECT_EQ(Expand("{{timestamp::format(2006/01/02)}}", true, &t).first, "2006/01/02");
  EXPECT_EQ(Expand("{{timestamp::format(15h04)::replace(h,:)}}", true, &t).first, "15:04");
  // Without a leading format() call no function is applied.
  EXPECT_EQ(Expand("{{timestamp::replace(-,_)}}", true, &t).first, "2006-01-02T15:04:05Z");
  CaptureStderr();
  const auto berlin = core::Zone::Load("Europe/Berlin");
  ASSERT_TRUE(berlin.ok());
  // Expand leaves the zone at its UTC default, so this calls TemplateString directly. Berlin is
  // one hour ahead in January, which turns 15:04 into 16:04.
  EXPECT_EQ(TemplateString("{{timestamp}}", {}, "", &t, true, *berlin), "2006-01-02T16:04:05+01:00");
  GetCapturedStderr();
}

}  // namespace
}  // namespace fernwick::pipeline

/*
 * Feeds annotation maps to ParseAnnotations and checks the definitions, warnings and usage
 * counters that come out. Definitions are compared as flat text: Flat walks a Definition through
 * its field descriptor, and Normalized builds the expected one by hand and finishes it with the
 * same Normalize step, so a table case states only what its keys set. The inheritance test looks
 * up single paths in that flat form. The warning tests capture stderr around the call, and the
 * usage test compares counters before and after it.
 */
#include "pipeline/input/annotations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "core/duration.h"
#include "core/metrics/metrics.h"

namespace fernwick::pipeline::input {
namespace {

using core::fields::Record;
using core::fields::Scalar;
using core::fields::Shape;
using core::fields::Type;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Settings = std::map<std::string, std::string>;

// The casts are unchecked: v must point to the C++ type that t.scalar stands for. Patterns are
// wrapped in slashes, which is why the inheritance test looks for "/a/".
std::string ScalarText(const Type& t, const void* v) {
  switch (t.scalar) {
    case Scalar::kString:
      return *static_cast<const std::string*>(v);
    case Scalar::kBool:
      return *static_cast<const bool*>(v) ? "true" : "false";
    case Scalar::kInt:
      return std::to_string(*static_cast<const int32_t*>(v));
    case Scalar::kInt64:
      return std::to_string(*static_cast<const int64_t*>(v));
    case Scalar::kUint:
      return std::to_string(*static_cast<const uint32_t*>(v));
    case Scalar::kUint64:
      return std::to_string(*static_cast<const uint64_t*>(v));
    case Scalar::kDuration:
      return core::FormatDuration(*static_cast<const core::Duration*>(v));
    case Scalar::kSize:
      return std::to_string(static_cast<const core::ini::Size*>(v)->bytes());
    case Scalar::kRegexp:
      return "/" + static_cast<const core::Regexp*>(v)->String() + "/";
    case Scalar::kZone:
      return "zone " + static_cast<const core::Zone*>(v)->name();
  }
  return "?";
}

// Every setting of a record that is set, as "Path.To.Field=value" (map entries as Name[key]).
void Flatten(const Record& record, const void* object, const std::string& at, Settings& out);

// Recurses by shape down to scalars. Only an optional can be unset; a plain scalar is written even
// at its default value, so a path missing from the output means an empty optional above it, or no
// such map entry.
void FlattenValue(const Type& t, const void* v, const std::string& at, Settings& out) {
  switch (t.shape) {
    case Shape::kScalar:
      out[at] = ScalarText(t, v);
      return;
    case Shape::kOptional:
      // An empty optional gives null and leaves no path behind. The tests rely on this when they
      // take count() == 0 as proof that a setting is unset.
      if (const void* held = t.get(v)) FlattenValue(*t.element, held, at, out);
      return;
    case Shape::kMap:
      for (const std::string& key : t.keys(v)) {
        const std::string entry = at + "[" + key + "]";
        // Marks the entry itself, so that one with nothing set still shows. Prometheus["q"], whose
        // only value does not parse, would otherwise leave no trace, and a definition without that
        // entry would compare equal.
        out[entry + "(entry)"] = "";
        // The key was just listed from the same map, so the lookup finds its entry.
        FlattenValue(*t.element, t.find(v, key), entry, out);
      }
      return;
    case Shape::kRecord:
      Flatten(t.record(), v, at, out);
      return;
  }
}

// An embedded field adds no path part, so its members appear at the level of the record that holds
// it. Other names are joined by dots with none in front: "Index" at "" stays "Index", at "Logs" it
// becomes "Logs.Index".
void Flatten(const Record& record, const void* object, const std::string& at, Settings& out) {
  for (const auto& f : record.fields()) {
    const std::string path = f.embedded ? at : (at.empty() ? "" : at + ".") + std::string(f.name);
    FlattenValue(*f.type, f.Of(object), path, out);
  }
}

Settings Flat(const Definition& d) {
  Settings out;
  Flatten(Definition::Descriptor(), &d, "", out);
  return out;
}

// The normalized definition that `set` describes, as the parser finishes an object's definition.
Settings Normalized(const std::function<void(Definition&)>& set) {
  Definition d;
  set(d);
  // Needed because the parser's results are normalized: a bare index key also yields Logs.Index.
  // Without this step each such case would have to list every inherited copy.
  d.Normalize();
  return Flat(d);
}

// Dereferences the result unchecked, so the pattern has to be one that compiles.
core::Regexp Re(const char* pattern) { return *core::Regexp::Compile(pattern); }

// Each row is parsed on its own and compared in full, so a setting that appears where it should
// not fails the row just as a missing one does.
TEST(ParseAnnotations, KeysGiveTheObjectsDefinition) {
  struct Case {
    std::string name;
    std::string subdomain;
    Settings annotations;
    std::function<void(Definition&)> want;
  };
  // For rows whose keys set nothing. It still goes through Normalized, so whatever Normalize does
  // to an empty definition is part of the expectation.
  const auto nothing = [](Definition&) {};
  const Case cases[] = {
      // Prefixes: the slash form and the reversed-domain form, the reserved subdomain, and keys not ours.
      {"slash form", "", {{"fernwick.dev/logs-index", "web"}}, [](Definition& d) { d.Logs.Index = "web"; }},
      {"reversed form",
       "",
       {{"dev.fernwick.Logs-Index", "web"}},
       [](Definition& d) { d.Logs.Index = "web"; }},
      {"reserved slash", "", {{"fernwick.fernwick.dev/index", "i"}}, [](Definition& d) { d.Index = "i"; }},
      {"reserved reversed", "", {{"dev.fernwick.fernwick.type", "t"}}, [](Definition& d) { d.Type = "t"; }},
      {"other domains and cases are not ours",
       "",
       {{"example.com/index", "x"}, {"FERNWICK.DEV/index", "x"}, {"fernwick.dev.index", "x"}, {"index", "x"}},
       nothing},
      {"subdomain slash", "team", {{"team.fernwick.dev/index", "a"}}, [](Definition& d) { d.Index = "a"; }},
      {"subdomain reversed",
       "team",
       {{"dev.fernwick.team.source", "s"}},
       [](Definition& d) { d.Source = "s"; }},
      {"with a subdomain the bare domain is ignored",
       "team",
       {{"fernwick.dev/index", "x"}, {"dev.fernwick.index", "x"}, {"other.fernwick.dev/index", "x"}},
       nothing},
      {"with a subdomain the reserved one still counts",
       "team",
       {{"fernwick.fernwick.dev/host", "h"}, {"dev.fernwick.fernwick.output", "devnull"}},
       [](Definition& d) {
         d.Host = "h";
         d.Output = "devnull";
       }},
      {"an empty container part is the object",
       "",
       {{"fernwick.dev/--index", "i"}},
       [](Definition& d) { d.Index = "i"; }},

      // Every kind of setting, and values that do not parse (the setting stays unset).
      {"texts and flags",
       "",
       {{"fernwick.dev/logs-output", "devnull"},
        {"fernwick.dev/logs-disabled", "true"},
        {"fernwick.dev/StdOut-Logs-JoinMultiLine", "1"},
        {"fernwick.dev/stderr-logs-joinpartial", "F"},
        {"fernwick.dev/NetTable-Group", "T"},
        {"fernwick.dev/stats-disabled", "yes"},
        {"fernwick.dev/events-index", " spaced "}},
       [](Definition& d) {
         // "1", "T" and "F" are accepted as booleans but "yes" is not, so Stats.Disabled is
         // missing here. Text is taken as written, with the spaces around " spaced " kept.
         d.Logs.Output = "devnull";
         d.Logs.Disabled = true;
         d.StdOut.Logs.JoinMultiLine = true;
         d.StdErr.Logs.JoinPartial = false;
         d.NetTable.Group = true;
         d.Events.Index = " spaced ";
       }},
      {"integers: 64-bit ports, 32-bit percentages, decimal only",
       "",
       {{"fernwick.dev/prometheus.p-port", "99999999999"},
        {"fernwick.dev/prometheus.q-port", "0x10"},
        {"fernwick.dev/logs-sampling-percent", "-5"},
        {"fernwick.dev/stdout-logs-sampling-percent", "2147483648"},
        {"fernwick.dev/stderr-logs-sampling-percent", "+7"}},
       [](Definition& d) {
         // Larger than a 32-bit integer can hold (at most 2147483647), so this fails if the port
         // is ever narrowed.
         d.Prometheus["p"].Port = 99999999999;
         // The entry is created on the way to the setting, before the value is judged: "0x10" is
         // refused, yet "q" exists with no port.
         d.Prometheus["q"];
         // The parser does not limit percentages to 0 to 100, so -5 is kept. 2147483648 is one
         // above the 32-bit maximum and is refused, leaving StdOut without a value of its own,
         // while "+7" is read as 7.
         d.Logs.Sampling.Percent = -5;
         d.StdErr.Logs.Sampling.Percent = 7;
       }},
      {"durations and sizes",
       "",
       {{"fernwick.dev/logs-toooldevents", "1h30m"},
        {"fernwick.dev/logs-toonewevents", "5"},
        {"fernwick.dev/prometheus.p-interval", "0"},
        {"fernwick.dev/logs-thruputpersecond", "10KB"},
        {"fernwick.dev/stdout-logs-thruputpersecond", "10 KB"}},
       [](Definition& d) {
         // "1h30m" is 90 minutes. A number needs a unit, so "5" is refused and TooNewEvents stays
         // unset; "0" is the exception and is stored as a real zero, not as unset.
         d.Logs.TooOldEvents = std::chrono::minutes(90);
         d.Prometheus["p"].Interval = core::Duration(0);
         // KB counts 1024 bytes, so this is 10240. The same size with a space before the unit is
         // refused.
         d.Logs.ThruputPerSecond = core::ini::Size(10 * 1024);
       }},
      {"time zones by database name only",
       "",
       {{"fernwick.dev/logs-timestamplocation", "Europe/Paris"},
        {"fernwick.dev/stdout-logs-timestamplocation", ""},
        {"fernwick.dev/stderr-logs-timestamplocation", "Local"},
        {"fernwick.dev/volume.a-logs-timestamplocation", "/etc/localtime"},
        {"fernwick.dev/volume.b-logs-timestamplocation", "../../../../etc/localtime"},
        {"fernwick.dev/volume.c-logs-timestamplocation", "Europe/../Europe/Paris"}},
       [](Definition& d) {
         d.Logs.TimestampLocation = *core::Zone::Load("Europe/Paris");
         // An empty value is a valid zone, UTC, and not a way to leave the setting unset.
         d.StdOut.Logs.TimestampLocation = core::Zone::UTC();
         d.StdErr.Logs.TimestampLocation = core::Zone::Local();
         // File paths are refused, even "Europe/../Europe/Paris", which would lead back to a real
         // zone. The three volumes exist all the same, with no zone of their own.
         d.Volume["a"];
         d.Volume["b"];
         d.Volume["c"];
       }},
      {"regular expressions",
       "",
       {{"fernwick.dev/logs-eventpattern", "^\\d"}, {"fernwick.dev/stdout-logs-extraction", "("}},
       [](Definition& d) { d.Logs.EventPattern = Re("^\\d"); }},
      {"named entries: rules, volumes with dotted names, the empty name",
       "",
       {{"fernwick.dev/logs-replace.mask-search", "\\d+"},
        {"fernwick.dev/logs-replace.mask-val", "X"},
        {"fernwick.dev/logs-replace-search", "a"},
        {"fernwick.dev/logs-replace.bad-search", "("},
        {"fernwick.dev/logs-hashing.h-match", "secret"},
        {"fernwick.dev/logs-hashing.h-function", "md5"},
        {"fernwick.dev/volume.web.data-logs-glob", "*.log"},
        {"fernwick.dev/volume.web.data-logs-recursive", "true"},
        {"fernwick.dev/prometheus.m-password", "pw"}},
       [](Definition& d) {
         // The search and val keys name the same entry, so both land in one rule, whichever is
         // applied first.
         d.Logs.Replace["mask"].Search = Re("\\d+");
         d.Logs.Replace["mask"].Val = "X";
         // "logs-replace-search" has no ".name" after the map field, so it sets the entry with the
         // empty name.
         d.Logs.Replace[""].Search = Re("a");
         // "(" does not compile, so the rule exists without a pattern.
         d.Logs.Replace["bad"];
         d.Logs.Hashing["h"].Match = Re("secret");
         d.Logs.Hashing["h"].Function = "md5";
         // An entry name ends at the next "-", not at a dot: "volume.web.data-logs-glob" belongs
         // to the volume "web.data".
         d.Volume["web.data"].Logs.Glob = "*.log";
         d.Volume["web.data"].Logs.Recursive = true;
         d.Prometheus["m"].Password = "pw";
       }},
      {"override rules answer to their annotation names",
       "",
       {{"fernwick.dev/logs-override.x-match", "^E"},
        {"fernwick.dev/logs-override.x-logstream", "s"},
        {"fernwick.dev/logs-override.x-LogGroup", "t"},
        {"fernwick.dev/logs-override.x-INDEX", "i"},
        {"fernwick.dev/logs-override.y-table-id", "never"}},
       [](Definition& d) {
         // In override rules the annotation name differs from the field: "logstream" sets Source
         // and "loggroup" sets Type. Case is ignored here too, as "LogGroup" and "INDEX" show.
         d.Logs.Override["x"].Match = Re("^E");
         d.Logs.Override["x"].Source = "s";
         d.Logs.Override["x"].Type = "t";
         d.Logs.Override["x"].Index = "i";
         // "table-id" leads to no setting of a rule, but the entry "y" was already created by
         // then.
         d.Logs.Override["y"];
       }},
      {"field names in any case, parts after a setting ignored",
       "",
       {{"fernwick.dev/LOGS-index", "a"}, {"fernwick.dev/stats-INDEX-extra", "b"}},
       [](Definition& d) {
         d.Logs.Index = "a";
         // The path is complete once it reaches a setting, so "-extra" is dropped and the value
         // still applies.
         d.Stats.Index = "b";
       }},
      {"paths that name no setting",
       "",
       {{"fernwick.dev/logs", "x"},
        {"fernwick.dev/logs.x-index", "x"},
        {"fernwick.dev/logs-index.x", "x"},
        {"fernwick.dev/logs-nope", "x"},
        {"fernwick.dev/", "x"},
        {"fernwick.dev/stdout", "x"}},
       nothing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, Definition> got = ParseAnnotations(c.annotations, c.subdomain);
    // None of the keys names a container ("--index" has an empty name), so the object's definition
    // has to be the only one. Stopping here also keeps at("") from throwing.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(Flat(got.at("")), Normalized(c.want));
  }
}

// Covers both directions of inheritance: from the object to its containers, and inside one
// definition from the general settings to the specific ones.
TEST(ParseAnnotations, ContainersInheritWhatTheyLeaveUnset) {
  const auto got = ParseAnnotations({{"fernwick.dev/index", "main"},
                                     {"fernwick.dev/logs-sampling-percent", "10"},
                                     {"fernwick.dev/logs-replace.a-search", "a"},
                                     {"fernwick.dev/nginx--logs-index", "web"},
                                     {"fernwick.dev/nginx--logs-replace.b-search", "b"},
                                     {"fernwick.dev/nginx--stderr-logs-source", "err"},
                                     {"dev.fernwick.sidecar--logs-nope", "x"}},
                                    "");
  // The map iterates in key order, so this pins the exact set of names, the object's empty name
  // first.
  ASSERT_THAT(got,
              ElementsAre(Pair("", ::testing::_), Pair("nginx", ::testing::_), Pair("sidecar", ::testing::_)));

  const Settings object = Flat(got.at(""));
  EXPECT_EQ(object.at("Logs.Index"), "main");
  // Inheritance runs downwards only: what nginx sets must not show up in the object's definition.
  EXPECT_EQ(object.count("StdErr.Logs.Source"), 0u);

  const Settings nginx = Flat(got.at("nginx"));
  EXPECT_EQ(nginx.at("Index"), "main");
  EXPECT_EQ(nginx.at("Logs.Index"), "web");
  // The streams take nginx's own Logs index, "web", and not the object's "main": a container's
  // general setting reaches its streams before the object's values fill what is left.
  EXPECT_EQ(nginx.at("StdOut.Logs.Index"), "web");
  EXPECT_EQ(nginx.at("StdErr.Logs.Index"), "web");
  EXPECT_EQ(nginx.at("StdErr.Logs.Source"), "err");
  // A source set for StdErr stays there and spreads neither to Logs nor to the other stream.
  EXPECT_EQ(nginx.count("StdOut.Logs.Source"), 0u);
  EXPECT_EQ(nginx.at("Logs.Sampling.Percent"), "10");
  // Rules of both levels: the container's own and the object's it lacks.
  EXPECT_EQ(nginx.at("Logs.Replace[a].Search"), "/a/");
  EXPECT_EQ(nginx.at("Logs.Replace[b].Search"), "/b/");
  EXPECT_EQ(nginx.at("StdOut.Logs.Replace[b].Search"), "/b/");
  // The Logs index "web" has no effect outside Logs, so Stats still gets "main" from the object's
  // top-level index.
  EXPECT_EQ(nginx.at("Stats.Index"), "main");

  // A container named only by a bad key still gets a definition, which is the object's.
  Settings sidecar = Flat(got.at("sidecar"));
  EXPECT_EQ(sidecar, object);
}

// Which of the two prefixes wins is deliberately left open. The test only requires that the
// setting ends up as one of the two values, so callers should not depend on the order.
TEST(ParseAnnotations, WithTwoKeysForOneSettingOneValueSurvives) {
  const auto got = ParseAnnotations(
      {{"fernwick.fernwick.dev/logs-index", "a"}, {"team.fernwick.dev/logs-index", "b"}}, "team");
  EXPECT_THAT(std::vector<std::string>{*got.at("").Logs.Index},
              ::testing::AnyOf(ElementsAre("a"), ElementsAre("b")));
}

TEST(ParseAnnotations, BadKeysAndValuesAreWarnedWithTheirPath) {
  // Capturing has to start before the call, since the warnings are written to stderr while it
  // parses.
  CaptureStderr();
  const auto got = ParseAnnotations({{"fernwick.dev/web--logs-disabled", "yes"},
                                     {"fernwick.dev/logs", "x"},
                                     {"fernwick.dev/logs-timestamplocation", "/etc/localtime"},
                                     {"fernwick.dev/logs-toooldevents", "-1h"},
                                     {"fernwick.dev/stderr-logs-toonewevents", "-5m"},
                                     {"example.com/logs", "not ours"}},
                                    "");
  const std::string log = GetCapturedStderr();
  // A negative time-correction bound would drop every line: none is taken.
  EXPECT_THAT(log,
              HasSubstr("invalid annotation logs-toooldevents=-1h. a negative duration is not allowed here"));
  EXPECT_THAT(
      log,
      HasSubstr("invalid annotation stderr-logs-toonewevents=-5m. a negative duration is not allowed here"));
  const Definition& d = got.at("");
  EXPECT_FALSE(d.Logs.TooOldEvents.has_value());
  // StdOut is checked as well because a refused value must not reach the streams through
  // inheritance either.
  EXPECT_FALSE(d.StdOut.Logs.TooOldEvents.has_value());
  EXPECT_FALSE(d.StdErr.Logs.TooNewEvents.has_value());

  // The warning gives the path without prefix and container part: the key here was
  // "fernwick.dev/web--logs-disabled".
  EXPECT_THAT(
      log,
      HasSubstr("invalid annotation logs-disabled=yes. strconv.ParseBool: parsing \"yes\": invalid syntax"));
  // A key that names no setting gets no reason text, so the line ends right after the value.
  EXPECT_THAT(log, HasSubstr("invalid annotation logs=x\n"));
  EXPECT_THAT(
      log, HasSubstr(
               "invalid annotation logs-timestamplocation=/etc/localtime. unknown time zone /etc/localtime"));
  EXPECT_THAT(log, Not(HasSubstr("not ours")));
}

// A value from a workload goes out with every event of it, and into the daemon's log: neither may be
// stretched or broken by what the workload writes.
TEST(ParseAnnotations, LongRoutingValuesAreRefusedAndWarningsNameTheObjectOnOneLine) {
  // The limit is inclusive: 256 bytes pass and 257 are refused.
  const std::string bound(kMaxRoutingValue, 'i');
  const std::string over(kMaxRoutingValue + 1, 'i');
  CaptureStderr();
  const auto got = ParseAnnotations({{"fernwick.dev/index", bound},
                                     {"fernwick.dev/logs-index", over},
                                     {"fernwick.dev/logs-source", over},
                                     {"fernwick.dev/stats-type", over},
                                     {"fernwick.dev/prometheus.m-host", over},
                                     {"fernwick.dev/logs-override.x-logstream", over},
                                     {"fernwick.dev/logs-override.x-match", over},  // a pattern, not a route
                                     {"fernwick.dev/logs-bogus", "v\n2026-01-01T00:00:00Z FAKE injected"}},
                                    "", "pod web\nFAKE/default");
  const std::string log = GetCapturedStderr();
  const Definition& d = got.at("");
  EXPECT_EQ(d.Index, bound);
  EXPECT_EQ(d.Logs.Index, bound);  // the object's, not the refused one
  EXPECT_FALSE(d.Logs.Source.has_value());
  EXPECT_FALSE(d.Stats.Type.has_value());
  // The entry "m" exists although its only value was refused; at() would throw otherwise. The same
  // holds for the override rule "x".
  EXPECT_FALSE(d.Prometheus.at("m").Host.has_value());
  EXPECT_FALSE(d.Logs.Override.at("x").Source.has_value());
  EXPECT_TRUE(d.Logs.Override.at("x").Match.has_value());
  // The refused value is quoted in full before the reason. The last path is just the tail of
  // "logs-override.x-logstream", which is enough for a substring match.
  for (const char* path : {"logs-index", "logs-source", "stats-type", "prometheus.m-host", "override.x-logstream"}) {
    EXPECT_THAT(log, HasSubstr(std::string(path) + "=" + over + ". value is longer than 256 bytes\n")) << path;
  }
  // Line breaks are written as a backslash and an "n", both in the object's name and in the value.
  EXPECT_THAT(log, HasSubstr(": pod web\\nFAKE/default - invalid annotation logs-bogus=v\\n2026-01-01T00:00:00Z "
                             "FAKE injected\n"));
  // Five refused routing values and the unknown key make six. The 256-byte index and the long
  // pattern cause no warning.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;  // one line per warning
  EXPECT_THAT(log, Not(HasSubstr("\nFAKE")));
}

// An index, source, sourcetype or host name never holds a control character: one would go out with every
// event of the workload.
TEST(ParseAnnotations, RoutingValuesWithControlCharactersAreRefused) {
  // The NUL case passes its length, 5, because a plain literal would end at the NUL and become the
  // harmless "nul". U+0085 and U+00A0 both start with the byte c2 in UTF-8, yet only the first is
  // a control character, so the lead byte alone cannot decide.
  const struct {
    std::string value;
    bool taken;
  } cases[] = {
      {"main\nFAKE", false}, {"tab\there", false},   {std::string("nul\0x", 5), false},
      {"del\x7f", false},    {"nel\xc2\x85", false},  // U+0085, a C1 control
      {"caf\xc3\xa9", true}, {"nbsp\xc2\xa0", true}, {"plain-index_1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    CaptureStderr();
    const auto got = ParseAnnotations({{"fernwick.dev/logs-index", c.value}}, "", "pod web/default");
    const std::string log = GetCapturedStderr();
    // Looks the entry up with count() first, so a missing definition fails the expectation below
    // instead of throwing.
    const std::optional<std::string> index = got.count("") ? got.at("").Logs.Index : std::nullopt;
    EXPECT_EQ(index.has_value(), c.taken);
    if (c.taken) {
      // A value that is taken arrives byte for byte and without a warning.
      EXPECT_EQ(index, c.value);
      EXPECT_EQ(log, "");
    } else {
      EXPECT_THAT(log, HasSubstr("pod web/default - invalid annotation logs-index="));
      EXPECT_THAT(log, HasSubstr(". value holds a control character\n"));
    }
  }
}

TEST(ParseAnnotations, UsageIsCountedPerSettingAndUnknownKeysShareOneCounter) {
  auto count = [](const std::string& name) {
    return core::metrics::GetCounter("annotations_usage_" + name)->Get();
  };
  // Counters are shared by the whole process and other tests use the same keys, so only the
  // differences from these starting values mean anything.
  const int64_t index = count("logs_index");
  const int64_t volume_name = count("volume_logs_name");
  const int64_t override_source = count("logs_override_logstream");
  const int64_t unknown = count("unknown");
  const int64_t bad_percent = count("stdout_logs_sampling_percent");

  // The definitions are dropped; only the counters matter here.
  ParseAnnotations({{"fernwick.dev/Logs-Index", "a"},
                    {"fernwick.dev/c1--logs-index-free-text", "b"},
                    {"fernwick.dev/volume.web-Logs-Name", "n"},
                    {"fernwick.dev/volume.other-logs-name", "n"},
                    {"fernwick.dev/logs-override.any.name-logstream", "s"},
                    {"fernwick.dev/stdout-logs-sampling-percent", "bad value"},
                    {"fernwick.dev/free-text-label-1", "x"},
                    {"fernwick.dev/free-text-label-2", "x"},
                    {"fernwick.dev/logs.key-index", "x"},
                    {"fernwick.dev/logs", "x"}},
                   "");

  // The object's key and c1's key count together: neither the container's name nor the ignored
  // "-free-text" becomes part of the counter's name.
  EXPECT_EQ(count("logs_index") - index, 2);
  EXPECT_EQ(count("volume_logs_name") - volume_name, 2);
  // The entry "any.name" is left out, and the counter uses the annotation name "logstream", not
  // the field name Source.
  EXPECT_EQ(count("logs_override_logstream") - override_source, 1);
  // The key names a setting, so it counts even though its value is refused.
  EXPECT_EQ(count("stdout_logs_sampling_percent") - bad_percent, 1);
  // The two free-text labels, "logs.key-index" (Logs is not a map) and "logs" (a record, not a
  // setting).
  EXPECT_EQ(count("unknown") - unknown, 4);
  const std::string report = core::metrics::ReportList(false);
  // Text chosen by users must not end up in counter names, or each new label would add another
  // counter to the report.
  for (const char* never : {"annotations_usage_free", "annotations_usage_logs_index_free", "volume.web",
                            "annotations_usage_logs_override_any"}) {
    EXPECT_THAT(report, Not(HasSubstr(never))) << never;
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input

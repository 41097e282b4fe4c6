/*
 * Turns one container's Definition into pipeline stages. Each Setup method takes the builder by
 * value and returns it with at most a few stages added, so the caller has to go on with the
 * returned one. Inside, a method works out what stdout and stderr each need, leaves a slot null
 * for a stream that needs nothing, and passes both slots to a helper that binds them into one
 * stage keyed by the event's stream. Joins and sampling are handed over as pipe builders, the
 * other per-stream work as processors. The methods read the shared settings without changing them.
 */
#include "pipeline/watcher/factories/containerlogs/chain.h"

#include <array>
#include <set>

#include "core/log/log.h"
#include "core/timelayout.h"
#include "pipeline/pipes/extract_fields/extract_fields.h"
#include "pipeline/pipes/hashing/hashing.h"
#include "pipeline/pipes/join/join.h"
#include "pipeline/pipes/override/override.h"
#include "pipeline/pipes/partial/partial.h"
#include "pipeline/pipes/replace/replace.h"
#include "pipeline/pipes/sampling/sampling.h"
#include "pipeline/template_string.h"
#include "pipeline/time_extract.h"
#include "pipeline/trim.h"
#include "pipeline/watcher/factories/containerlogs/stream.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

// The two streams with their settings, stdout first.
struct StreamSettings {
  std::string_view name;
  const DefinitionContainerLogs& logs;
};

// The Setup methods use an entry's index here as its slot in their own `sides`, and pass slot 0 as
// stdout and slot 1 as stderr; another order would swap the streams' pipes. The entries refer into
// `d`, which has to outlive the array.
std::array<StreamSettings, 2> Streams(const Definition& d) {
  return {StreamSettings{kStdOutName, d.StdOut.Logs}, StreamSettings{kStdErrName, d.StdErr.Logs}};
}

// Adds a stage of per-stream pipe builders when a stream gets one.
PipelineBuilder AddStreamPipes(PipelineBuilder builder, std::shared_ptr<PipeBuilder> out,
                               std::shared_ptr<PipeBuilder> err) {
  // Callers can pass slots they never filled: with both null the builder comes back as it was, so
  // settings that ask for nothing cost no stage.
  if (!out && !err) return builder;
  return builder.AddPipeBuilder(
      std::make_shared<StreamPipeBuilder>(std::string(kStreamField), std::move(out), std::move(err)));
}

// Adds a stage of per-stream processors when a stream gets one.
PipelineBuilder AddStreamProcessors(PipelineBuilder builder, std::shared_ptr<PipeProcessor> out,
                                    std::shared_ptr<PipeProcessor> err) {
  if (!out && !err) return builder;
  return builder.AddPipe(NewPipeFromProcessor(
      std::make_shared<StreamProcessor>(std::string(kStreamField), std::move(out), std::move(err))));
}

// One stage per rule name of either stream, in ascending order; each stream runs its own rule of that name
// when it has one that `make` turns into a processor.
template <typename Rule, typename Make>
PipelineBuilder AddRuleStages(PipelineBuilder builder, const std::map<std::string, Rule>& out_rules,
                              const std::map<std::string, Rule>& err_rules, const Make& make) {
  // The union of names decides the stages: stdout rules a and c with stderr rules b and c give the
  // stages a, b, c, and only c acts on both streams. The set removes the duplicate and gives the
  // order, so a rule's name decides when it runs.
  std::set<std::string> names;
  for (const auto& [name, rule] : out_rules) names.insert(name);
  for (const auto& [name, rule] : err_rules) names.insert(name);
  // Null when the stream has no rule of that name or `make` declines it; a name that gives null on
  // both sides adds no stage.
  auto side = [&](const std::map<std::string, Rule>& rules, const std::string& name) {
    auto it = rules.find(name);
    return it == rules.end() ? nullptr : make(it->second);
  };
  for (const std::string& name : names) {
    builder = AddStreamProcessors(std::move(builder), side(out_rules, name), side(err_rules, name));
  }
  return builder;
}

}  // namespace

PipelineBuilder Pipeline::SetupWithDefinition(const Definition& definition, const EventFields& fields,
                                              PipelineBuilder builder, int default_sampling_percent,
                                              const std::optional<core::Regexp>& default_sampling_key) const {
  // Partial lines are put together first, so that later stages match whole lines: a number split
  // as "12" and "34" would escape a \d{4} replace rule before the join.
  builder = SetupJoinPartialEventsPipes(definition, std::move(builder));
  builder = SetupJoinEventPatternPipes(definition, fields, std::move(builder));
  // Runs after both joins, which therefore still see each line's own line break: "first\n" and "
  // more\n" leave here as "first\n  more", with only the last break gone.
  builder = builder.AddPipe(NewTrimPipe(false, true, "\r\n"));
  builder = SetupStripTerminalEscapeSequences(definition, std::move(builder));
  builder = SetupReplacePipes(definition, std::move(builder));
  // Extraction and the event time come after replacing but before hashing, so they read replaced
  // text that is not yet hashed.
  builder = SetupExtraction(definition, std::move(builder));
  builder = SetupTimestampParse(definition, std::move(builder));
  builder = SetupHashingPipes(definition, std::move(builder));
  return SetupSamplingPipe(definition, std::move(builder), default_sampling_percent, default_sampling_key);
}

PipelineBuilder Pipeline::SetupJoinPartialEventsPipes(const Definition& definition,
                                                      PipelineBuilder builder) const {
  std::shared_ptr<PipeBuilder> sides[2];
  const auto streams = Streams(definition);
  for (size_t i = 0; i < streams.size(); i++) {
    if (!streams[i].logs.JoinPartial.value_or(JoinPartialEvents)) continue;
    // The interval, wait and size limits are the ones the multi-line join uses too; changing them
    // affects both joins. Clock is dereferenced, so it must not be null.
    sides[i] =
        pipes::partial::NewBuilder(EventPatternMaxInterval, EventPatternMaxWait, EventPatternMaxSize, *Clock);
  }
  return AddStreamPipes(std::move(builder), sides[0], sides[1]);
}

PipelineBuilder Pipeline::SetupJoinEventPatternPipes(const Definition& definition, const EventFields& fields,
                                                     PipelineBuilder builder) const {
  std::shared_ptr<PipeBuilder> sides[2];
  const auto streams = Streams(definition);
  for (size_t i = 0; i < streams.size(); i++) {
    const StreamSettings& s = streams[i];
    // A pattern alone does not turn joining on: with the flag unset and the default false, a
    // stream's EventPattern has no effect.
    if (!s.logs.JoinMultiLine.value_or(JoinMultiLineEvents)) continue;
    std::optional<core::Regexp> pattern = s.logs.EventPattern;
    // The stream's own pattern wins, then the first rule that holds, then the node-wide default.
    // When all three are missing the stream is not joined, even though its flag asks for it.
    if (!pattern) pattern = findPattern(s.name, fields);
    if (!pattern) pattern = EventPatternRegex;
    if (!pattern) continue;
    core::log::Debug().Printf("using pattern {} for {}", pattern->String(), s.name);
    sides[i] = pipes::join::NewBuilder(*pattern, EventPatternMaxInterval, EventPatternMaxWait,
                                       EventPatternMaxSize, *Clock);
  }
  return AddStreamPipes(std::move(builder), sides[0], sides[1]);
}

PipelineBuilder Pipeline::SetupStripTerminalEscapeSequences(const Definition& definition,
                                                            PipelineBuilder builder) const {
  // Without the node-wide expression there is nothing to strip by, so a stream's own flag cannot
  // bring the stage back.
  if (!StripTerminalEscapeSequencesRegex) return builder;
  std::shared_ptr<PipeProcessor> sides[2];
  const auto streams = Streams(definition);
  for (size_t i = 0; i < streams.size(); i++) {
    if (!streams[i].logs.EscapeTerminalSequences.value_or(StripTerminalEscapeSequences)) continue;
    sides[i] = pipes::replace::NewPipeProcessor(*StripTerminalEscapeSequencesRegex, "");
  }
  return AddStreamProcessors(std::move(builder), sides[0], sides[1]);
}

PipelineBuilder Pipeline::SetupReplacePipes(const Definition& definition, PipelineBuilder builder) const {
  return AddRuleStages(std::move(builder), definition.StdOut.Logs.Replace, definition.StdErr.Logs.Replace,
                       [](const DefinitionReplacePattern& rule) -> std::shared_ptr<PipeProcessor> {
                         // The return type is spelled out because the two returns differ in type,
                         // and a lambda could not deduce one from them.
                         if (!rule.Search) return nullptr;
                         return pipes::replace::NewPipeProcessor(*rule.Search, rule.Val.value_or(""));
                       });
}

PipelineBuilder Pipeline::SetupExtraction(const Definition& definition, PipelineBuilder builder) const {
  std::shared_ptr<PipeProcessor> sides[2];
  const auto streams = Streams(definition);
  for (size_t i = 0; i < streams.size(); i++) {
    if (streams[i].logs.Extraction)
      sides[i] = pipes::extract_fields::NewProcessor(*streams[i].logs.Extraction);
  }
  return AddStreamProcessors(std::move(builder), sides[0], sides[1]);
}

PipelineBuilder Pipeline::SetupTimestampParse(const Definition& definition, PipelineBuilder builder) const {
  std::shared_ptr<PipeProcessor> sides[2];
  const auto streams = Streams(definition);
  for (size_t i = 0; i < streams.size(); i++) {
    const DefinitionContainerLogs& logs = streams[i].logs;
    // The field name is the switch: a format or location set without it is ignored. With it, the
    // format defaults to RFC 3339 with nanoseconds and the zone to the local one.
    if (!logs.TimestampField) continue;
    sides[i] = NewTimeExtractProcessor(
        *logs.TimestampField, logs.TimestampFormat.value_or(std::string(core::kRFC3339Nano)),
        logs.TimestampLocation.value_or(core::Zone::Local()), logs.TimestampSetMonth.value_or(false),
        logs.TimestampSetDay.value_or(false), *Clock);
  }
  return AddStreamProcessors(std::move(builder), sides[0], sides[1]);
}

PipelineBuilder Pipeline::SetupHashingPipes(const Definition& definition, PipelineBuilder builder) const {
  return AddRuleStages(std::move(builder), definition.StdOut.Logs.Hashing, definition.StdErr.Logs.Hashing,
                       [](const DefinitionHashing& rule) -> std::shared_ptr<PipeProcessor> {
                         // A rule without Match drops out for its own stream only: if stdout's
                         // rule "ip" lacks one and stderr's "ip" has one, the stage is still added
                         // and acts on stderr.
                         if (!rule.Match) return nullptr;
                         return pipes::hashing::NewPipeProcessor(*rule.Match, rule.Function.value_or(""));
                       });
}

PipelineBuilder Pipeline::SetupSamplingPipe(const Definition& definition, PipelineBuilder builder,
                                            int default_sampling_percent,
                                            const std::optional<core::Regexp>& default_sampling_key) const {
  const DefinitionSampling& base = definition.Logs.Sampling;
  // Percent and key fall back separately, each from the stream to the Definition's Logs to the
  // caller's default, so a stream can set its own percent and still use the shared key.
  const int base_percent = base.Percent.value_or(default_sampling_percent);
  const std::optional<core::Regexp> base_key = base.Key ? base.Key : default_sampling_key;
  std::shared_ptr<PipeBuilder> sides[2];
  const auto streams = Streams(definition);
  for (size_t i = 0; i < streams.size(); i++) {
    const DefinitionSampling& own = streams[i].logs.Sampling;
    const int percent = own.Percent.value_or(base_percent);
    // Only 1 to 99 samples; any other value lets the whole stream through. With a default of 10,
    // no percent in Logs and 100 on stdout, stdout passes whole and stderr is sampled at 10.
    if (percent <= 0 || percent >= 100) continue;
    sides[i] = pipes::sampling::NewPipeBuilder(percent, own.Key ? own.Key : base_key, *Clock);
  }
  return AddStreamPipes(std::move(builder), sides[0], sides[1]);
}

PipelineBuilder Pipeline::SetupOverridePipes(const Definition& definition, PipelineBuilder builder,
                                             const EventFields& fields, std::string_view host) const {
  // Runs while the chain is being set up, not per event, so the patterns hold finished text and
  // later changes to `fields` do not reach them.
  auto expand = [&](const std::optional<std::string>& value) {
    return value ? TemplateString(*value, {&fields}, host, nullptr, /*keep_unmatched=*/true) : std::string();
  };
  std::shared_ptr<PipeProcessor> sides[2];
  const auto streams = Streams(definition);
  for (size_t i = 0; i < streams.size(); i++) {
    const auto& rules = streams[i].logs.Override;
    if (rules.empty()) continue;
    std::vector<pipes::override::Pattern> patterns;
    // The rule names are not carried into the patterns; only their order survives, as the order of
    // the vector.
    for (const auto& [name, rule] : rules) {
      patterns.push_back(
          pipes::override::Pattern{rule.Match, expand(rule.Type), expand(rule.Source), expand(rule.Index)});
    }
    sides[i] = pipes::override::NewPipeProcessor(std::move(patterns));
  }
  return AddStreamProcessors(std::move(builder), sides[0], sides[1]);
}

std::optional<core::Regexp> Pipeline::findPattern(std::string_view stream, const EventFields& fields) const {
  for (const EventPatternRule& rule : EventPatternRules) {
    // A rule with no Matches keeps this true and so holds for every stream and container; placed
    // early, it hides the rules after it.
    bool holds = true;
    for (const auto& [key, expression] : rule.Matches) {
      // These two keys are taken before the fields are looked up, so a container field of either
      // name is never tested.
      if (key == "stream" || key == "docker_stream") {
        holds = expression.MatchString(stream);
      } else {
        const FieldValue* value = fields.Find(key);
        const std::string* text = value ? value->text() : nullptr;
        // A missing field or one that is not text fails the rule, even if the expression would
        // match an empty text.
        holds = text != nullptr && expression.MatchString(*text);
      }
      if (!holds) break;
    }
    // The search ends at the first rule that holds, even when that rule has no Pattern: the result
    // is then none, and the multi-line join falls back to EventPatternRegex without trying later
    // rules.
    if (holds) return rule.Pattern;
  }
  return std::nullopt;
}

}  // namespace fernwick::pipeline::watcher::factories::containerlogs

/*
 * Checks how settings spread inside one definition, how a container's definition is layered over
 * its object's, and what the field descriptions promise. The layering tests give some records
 * values of their own and leave others unset, so they show both that gaps are filled and that
 * existing values survive. The remaining tests cover trimming of routing values, additional
 * annotation names, masking of secrets and the order of the descriptions.
 */
#include "pipeline/definition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/described_records.h"

namespace fernwick::pipeline {
namespace {

using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;

core::Regexp Re(const char* pattern) { return *core::Regexp::Compile(pattern); }

// Every record of a definition that carries the object's routing after normalisation.
std::vector<const DefinitionEventAnnotations*> RoutedRecords(const Definition& d) {
  // Each of these records derives from DefinitionEventAnnotations, so one list of base pointers
  // can hold them all. Prometheus entries are left out because normalization gives them nothing.
  // The pointers are valid only while the definition lives and its volumes are not removed.
  std::vector<const DefinitionEventAnnotations*> records = {
      &d.Logs, &d.Stats, &d.ProcStats, &d.Events, &d.NetStats, &d.NetTable, &d.StdOut.Logs, &d.StdErr.Logs};
  for (const auto& [name, volume] : d.Volume) records.push_back(&volume.Logs);
  return records;
}

TEST(Definition, NormalizePropagatesDownward) {
  Definition d;
  d.Index = "i";
  d.Output = "devnull";
  // An explicit false, so the checks below can tell a propagated value from one that was never
  // set.
  d.Disabled = false;
  d.Stats.Output = "splunk";
  d.Volume["data"].Logs.Glob = "*.log";
  d.Volume["cache"].Logs.Index = "own";
  d.Prometheus["metrics"].Port = 9100;
  d.Logs.Source = "logs-source";
  d.Logs.JoinMultiLine = true;
  d.Logs.EventPattern = Re("^\\S");
  d.Logs.Replace["a"].Val = "A";
  d.Logs.Replace["b"].Val = "B";
  // Shares the name "a" with a rule of Logs but not "b", so one map shows both an entry that is
  // kept and one that is inherited.
  d.StdOut.Logs.Replace["a"].Val = "own A";
  d.Logs.TimestampFormat = "2006-01-02";
  d.Logs.TimestampLocation = *core::Zone::Load("UTC");
  d.Logs.Sampling.Percent = 50;
  d.Logs.ThruputPerSecond = core::ini::Size(1024);
  d.Logs.TooOldEvents = seconds(10);
  d.StdErr.Logs.JoinMultiLine = false;

  d.Normalize();

  const DefinitionEventAnnotations* own_index = &d.Volume["cache"].Logs;
  // The records are told apart by address: only the "cache" volume set an index itself, and every
  // other one must have taken "i".
  for (const DefinitionEventAnnotations* r : RoutedRecords(d))
    EXPECT_EQ(r->Index, r == own_index ? "own" : "i");
  EXPECT_FALSE(d.Prometheus["metrics"].Index.has_value());
  EXPECT_EQ(d.Stats.Output, "splunk");
  for (const auto* output :
       {&d.Logs.Output, &d.ProcStats.Output, &d.Events.Output, &d.NetStats.Output, &d.NetTable.Output,
        &d.Volume["data"].Logs.Output, &d.Volume["cache"].Logs.Output}) {
    EXPECT_EQ(*output, "devnull");
  }
  EXPECT_EQ(d.Volume["data"].Logs.Disabled, false);
  EXPECT_EQ(d.NetTable.Disabled, false);

  // The streams take the routing and the stream settings of Logs, keeping their own.
  EXPECT_EQ(d.StdOut.Logs.Source, "logs-source");
  EXPECT_EQ(d.StdOut.Logs.JoinMultiLine, true);
  EXPECT_EQ(d.StdErr.Logs.JoinMultiLine, false);
  ASSERT_TRUE(d.StdErr.Logs.EventPattern.has_value());
  EXPECT_EQ(d.StdErr.Logs.EventPattern->String(), "^\\S");
  EXPECT_EQ(d.StdOut.Logs.Replace["a"].Val, "own A");
  EXPECT_EQ(d.StdOut.Logs.Replace["b"].Val, "B");
  EXPECT_EQ(d.StdErr.Logs.Replace["a"].Val, "A");
  EXPECT_EQ(d.StdErr.Logs.TimestampFormat, "2006-01-02");
  EXPECT_TRUE(d.StdErr.Logs.TimestampLocation.has_value());
  // Sampling, throughput and the time window stay with Logs.
  EXPECT_FALSE(d.StdOut.Logs.Sampling.Percent.has_value());
  EXPECT_FALSE(d.StdOut.Logs.ThruputPerSecond.has_value());
  EXPECT_FALSE(d.StdOut.Logs.TooOldEvents.has_value());
  EXPECT_EQ(d.Logs.Disabled, false);
}

TEST(Definition, NormalizeLeavesUnsetWhatTheObjectDoesNotSet) {
  Definition d;
  // Indexing creates an entry with nothing set, so the volume loops have something to visit.
  d.Volume["v"];
  d.Normalize();
  EXPECT_FALSE(d.Logs.Output.has_value());
  EXPECT_FALSE(d.Volume["v"].Logs.Disabled.has_value());
  EXPECT_FALSE(d.StdOut.Logs.Index.has_value());
}

TEST(Definition, ContainerInheritsFromObject) {
  Definition object;
  object.Disabled = true;
  object.Index = "object-index";
  object.Logs.Replace["r"].Val = "object";
  object.Logs.Sampling.Percent = 10;
  object.Volume["data"].Logs.Glob = "*.log";
  object.Volume["shared"].Logs.Glob = "object";
  object.Volume["shared"].Logs.Name = "object-name";
  object.Prometheus["p"].Port = 80;
  // The object is normalized before layering, so its Disabled has already reached Stats and the
  // container can take it from there.
  object.Normalize();

  Definition container;
  container.Index = "container-index";
  // Only Key is set here and only Percent on the object, so the merged sampling must combine the
  // two.
  container.Logs.Sampling.Key = Re("k");
  container.Volume["cache"].Logs.Glob = "*.txt";
  container.Volume["shared"].Logs.Glob = "container";
  container.Normalize();
  object.OverrideNotSet(container);

  EXPECT_EQ(container.Disabled, true);
  EXPECT_EQ(container.Index, "container-index");
  EXPECT_EQ(container.Logs.Index, "container-index");  // its own normalisation came first
  EXPECT_EQ(container.Stats.Disabled, true);
  EXPECT_EQ(container.Logs.Replace["r"].Val, "object");
  EXPECT_EQ(container.Logs.Sampling.Percent, 10);  // records are walked field by field
  ASSERT_TRUE(container.Logs.Sampling.Key.has_value());
  EXPECT_EQ(container.Logs.Sampling.Key->String(), "k");
  // "data" comes from the object, "cache" from the container, and "shared" is in both but counts
  // once.
  ASSERT_EQ(container.Volume.size(), 3u);
  EXPECT_EQ(container.Volume["data"].Logs.Glob, "*.log");
  EXPECT_EQ(container.Volume["cache"].Logs.Glob, "*.txt");
  EXPECT_EQ(container.Volume["shared"].Logs.Glob, "container");
  EXPECT_FALSE(container.Volume["shared"].Logs.Name.has_value());  // a shared entry stays whole
  EXPECT_EQ(container.Prometheus["p"].Port, 80);

  Definition enabled;
  enabled.Disabled = false;
  object.OverrideNotSet(enabled);
  // The source has true here, so this fails if a set false were treated as unset.
  EXPECT_EQ(enabled.Disabled, false);
  EXPECT_EQ(object.Index, "object-index");  // the source is not changed
}

TEST(Definition, AsEventAnnotations) {
  DefinitionEventAnnotations a;
  // The no-break space shows that trimming goes beyond ASCII white space.
  a.Index = " \tmain\u00a0\n";
  a.Type = "t";
  EventAnnotations e = a.AsEventAnnotations();
  EXPECT_EQ(e, (EventAnnotations{"", "t", "main", "", ""}));

  DefinitionPrometheus p;  // through embedding
  p.Source = " s ";
  EXPECT_EQ(p.AsEventAnnotations().Source, "s");
}

TEST(Definition, Descriptions) {
  // Override rules answer to their annotation names; the Prometheus password is a secret.
  const auto override_fields = DefinitionOverridePattern::Descriptor().fields();
  EXPECT_TRUE(override_fields[1].AnswersTo("table-id"));
  // The name is declared as "logstream", so this also shows that matching ignores case.
  EXPECT_TRUE(override_fields[2].AnswersTo("LogStream"));
  EXPECT_TRUE(override_fields[3].AnswersTo("loggroup"));
  EXPECT_FALSE(override_fields[0].AnswersTo("index"));

  DefinitionPrometheus p;
  p.Password = "secret";
  p.Username = "user";
  core::fields::MaskSecrets(p);
  // The mask keeps only the length: "secret" has six characters.
  EXPECT_EQ(p.Password, "token-len-6");
  EXPECT_EQ(p.Username, "user");

  testing::ExpectDeclarationOrder<Definition>();
}

}  // namespace
}  // namespace fernwick::pipeline

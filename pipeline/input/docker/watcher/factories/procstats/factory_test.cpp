/*
 * Runs the factory and its pipe against each other: handlers are created for made-up containers,
 * then single process events are pulled through the pipe. Container and Process build the two
 * kinds of input, and Enrich reduces the outcome to one word that a table can compare. A test
 * holds on to its handlers while it checks, since closing one removes the entry its expectations
 * depend on.
 */
#include "pipeline/input/docker/watcher/factories/procstats/factory.h"

#include <gtest/gtest.h>

#include "pipeline/event.h"
#include "pipeline/input/docker/client/container_info.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::docker::watcher::factories::procstats {
namespace {

// Each id has exactly the 64 characters the pipe looks for. kUnknown never gets an entry in any of
// the tests.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kUnknown(64, 'c');
const EventAnnotations kHost{.Source = "host-src", .Type = "docker_proc_stats", .Index = "host-idx", .Host = "node1"};

// The container's name is the first letter of its id, which is why an event matched to kA is
// expected to carry the name "a".
std::shared_ptr<client::ContainerInfo> Container(const std::string& id, bool running, DefinitionStats procStats) {
  auto c = client::NewContainerInfo("docker_", id, "sha256:0123", "nginx", id.substr(0, 1), {}, {}, running ? 7 : 0,
                                    running, {}, "");
  Definition d;
  d.ProcStats = std::move(procStats);
  c->SetDefinition(std::move(d));
  return c;
}

// An absent cpuset leaves the field out of the event altogether, so the pipe meets a missing field
// and not an empty one.
EventPtr Process(FieldValue cpuset) {
  EventFields fields;
  if (!cpuset.absent()) fields.V.emplace("cpuset", std::move(cpuset));
  return NewMetricsEvent(core::Time{}, kHost, nullptr, std::move(fields), {{"cpu", 1}});
}

// What the pipe makes of one process event: the container name it gained ("" for none), or "dropped".
std::string Enrich(EnrichPipe& pipe, FieldValue cpuset, EventAnnotations* annotations = nullptr) {
  // The queue holds a single event. When the pipe drops it, its loop asks the source again and
  // gets kNoData, so that error is the sign of a drop.
  fakes::QueueSource source;
  source.Push(Process(std::move(cpuset)));
  core::Result<EventPtr> e = pipe.Next(BackgroundCtx(), source);
  if (!e.ok()) {
    EXPECT_TRUE(e.error().Is(core::ErrorKind::kNoData));
    return "dropped";
  }
  if (annotations) *annotations = (*e)->Annotations();
  const FieldValue* name = (*e)->Fields.Find("docker_container_name");
  return name ? name->String() : "";
}

TEST(ProcStatsEnrichmentTest, ProcessesOfRegisteredContainersGainTheirFieldsAndRouting) {
  FactoryAndPipe fp = *NewFactory(std::nullopt, "splunk", "containers", "/docker/proc");
  EXPECT_EQ(fp.factory->Name(), "procstats");
  EXPECT_EQ(fp.pipe->Name(), "enrich");
  // The mixed case of "DevNull" checks that the discard output is recognised whatever its case.
  DefinitionStats index_only, devnull;
  index_only.Index = "apps";
  devnull.Output = "DevNull";
  std::unique_ptr<pipeline::watcher::Handler> a = std::move(*fp.factory->Create(Container(kA, true, index_only)));
  std::unique_ptr<pipeline::watcher::Handler> b = std::move(*fp.factory->Create(Container(kB, true, devnull)));
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  struct Case {
    std::string name;
    FieldValue cpuset;
    std::string want;
  };
  // In the row with two ids the walk starts at the last element, finds kUnknown without an entry,
  // and goes on up to kA, which has one.
  const std::vector<Case> cases = {
      {"the host's root group", "/", ""},
      {"no cpuset", FieldValue(), ""},
      {"a cpuset that is not a text", int64_t{42}, ""},
      {"a container's group", "/docker/" + kA, "a"},
      {"the id inside a longer name", "/system.slice/docker-" + kA + ".scope", "a"},
      {"a group below the container's", "/docker/" + kA + "/init", "a"},
      {"an unregistered id below a registered one", "/docker/" + kA + "/" + kUnknown, "a"},
      {"an id that is not registered", "/docker/" + kUnknown, ""},
      {"a container whose output discards", "/docker/" + kB, "dropped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Enrich(*fp.pipe, c.cpuset), c.want);
  }

  // Only the index is the container's; the host's type and host stay, source and output are the defaults.
  EventAnnotations got;
  ASSERT_EQ(Enrich(*fp.pipe, "/docker/" + kA, &got), "a");
  EXPECT_EQ(got, (EventAnnotations{.Source = "/docker/proc", .Type = "docker_proc_stats", .Index = "apps",
                                   .Host = "node1", .Output = "splunk"}));

  // Once a container's handler closes, its processes are the host's again.
  EXPECT_TRUE(b->Close().ok());
  // These events were dropped while the handler was open. Now they pass without a name, because
  // the default output "splunk" keeps what matches no container.
  EXPECT_EQ(Enrich(*fp.pipe, "/docker/" + kB), "");
  EXPECT_TRUE(a->DrainAndClose().ok());
  EXPECT_EQ(Enrich(*fp.pipe, "/docker/" + kA), "");
}

TEST(ProcStatsEnrichmentTest, WhatIsNeverRegisteredOrMatched) {
  // The default output discards: whatever matches no container is dropped, host processes included.
  FactoryAndPipe fp = *NewFactory(*core::Regexp::Compile("^/docker/"), "devnull", "", "");
  DefinitionStats disabled, other;
  disabled.Disabled = true;
  other.Output = "splunk";
  auto a = std::move(*fp.factory->Create(Container(kA, true, other)));
  ASSERT_NE(a, nullptr);
  // Being stopped or disabled is no error: the result is ok and holds a null handler. A null
  // object does give an error.
  EXPECT_EQ(*fp.factory->Create(Container(kB, false, {})), nullptr);
  EXPECT_EQ(*fp.factory->Create(Container(kUnknown, true, disabled)), nullptr);
  EXPECT_EQ(fp.factory->Create(nullptr).error().message(), "invalid type");

  EXPECT_EQ(Enrich(*fp.pipe, "/"), "dropped");
  // The container's own output "splunk" outweighs the discarding default.
  EXPECT_EQ(Enrich(*fp.pipe, "/docker/" + kA), "a");
  EXPECT_EQ(Enrich(*fp.pipe, "/docker/" + kB), "dropped");  // stopped: never registered
  EXPECT_EQ(Enrich(*fp.pipe, "/docker/" + kUnknown), "dropped");  // disabled: never registered
  // A path the filter does not let through matches no container, even with a registered id in it.
  EXPECT_EQ(Enrich(*fp.pipe, "/kubepods/" + kA), "dropped");
  EXPECT_TRUE(a->Close().ok());
}

TEST(ProcStatsEnrichmentTest, ErrorsOfTheSourcePassUnchanged) {
  FactoryAndPipe fp = *NewFactory(std::nullopt, "", "", "");
  fakes::QueueSource source;
  // The error stands in the queue in place of an event. The pipe must hand it on and not pull
  // again as it does after a drop.
  source.Push(core::Error::Exhausted());
  EXPECT_TRUE(fp.pipe->Next(BackgroundCtx(), source).error().Is(core::ErrorKind::kExhausted));
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::watcher::factories::procstats

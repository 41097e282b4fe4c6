/*
 * Checks what watch records do to an IP resolver, first through the Apply functions and then
 * through a running watcher. Small builders paste JSON into records; a table feeds them to one
 * Apply function per case and looks the addresses up in a real resolver. The last test fills a
 * fake API server, starts the watcher against it and polls the resolver, because the tasks store
 * entries in their own time.
 */
#include "pipeline/input/kube/global_watcher.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/input/kube/cluster_testing.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::input::kube {
namespace {

using namespace std::chrono_literals;
using fernwick::testing::FakeKubeApi;
using pipeline::fakes::Eventually;
using system::netsockettable::IPResolver;
using system::netsockettable::NewIPResolver;
namespace fixtures = fernwick::testing::kube;

// The object is pasted in unquoted, so it must already be JSON: type ADDED and object {} give
// {"type":"ADDED","object":{}}. The doubled braces are how fmt prints a single one.
std::string Record(const std::string& type, const std::string& object) {
  return fmt::format(R"({{"type":"{}","object":{}}})", type, object);
}

// Name and namespace are fixed, so two records built here describe the same pod and differ only in
// address, network and phase. fmt prints the bool as true or false, which is also its JSON form.
std::string PodObject(const std::string& ip, bool host_network = false, const std::string& phase = "Running") {
  return fmt::format(
      R"({{"metadata":{{"name":"web-1","namespace":"shop"}},"spec":{{"hostNetwork":{}}},)"
      R"("status":{{"podIP":"{}","phase":"{}"}}}})",
      host_network, ip, phase);
}

// Both arguments are raw JSON, an object for the spec and a list for the ingress, which goes under
// status.loadBalancer, apart from the addresses in the spec.
std::string ServiceObject(const std::string& spec, const std::string& ingress = "[]") {
  return fmt::format(R"({{"metadata":{{"name":"front","namespace":"shop"}},"spec":{},)"
                     R"("status":{{"loadBalancer":{{"ingress":{}}}}}}})",
                     spec, ingress);
}

// This is not a format string, hence the single braces. The Hostname address is there to show that
// it is left out.
std::string NodeObject() {
  return R"({"metadata":{"name":"node-1"},"status":{"addresses":[)"
         R"({"type":"InternalIP","address":"192.168.0.10"},{"type":"ExternalIP","address":"203.0.113.7"},)"
         R"({"type":"Hostname","address":"node-1.local"}]}})";
}

// Each case applies its records in order to an empty resolver and then looks up the listed addresses.
TEST(GlobalWatcherRecords, StoreAndDeleteTheNamesOfTheirAddresses) {
  using Apply = core::Error (*)(std::string_view, IPResolver&);
  struct Case {
    const char* name;
    Apply apply;
    std::vector<std::string> records;
    std::map<std::string, std::string> want;  // address -> name ("" for none)
  };
  // The Succeeded case cannot tell an entry left alone from one stored again, as both give the
  // same name; the Failed case starts from an empty resolver and shows that nothing is added. The
  // empty address has two outcomes: a pod without an address stores nothing under it, while an
  // ingress with only a hostname stores its name there.
  const std::vector<Case> cases = {
      {"pod added", ApplyPodRecord, {Record("ADDED", PodObject("10.1.2.3"))}, {{"10.1.2.3", "Pod: web-1 (shop)"}}},
      {"pod deleted", ApplyPodRecord,
       {Record("ADDED", PodObject("10.1.2.3")), Record("DELETED", PodObject("10.1.2.3"))}, {{"10.1.2.3", ""}}},
      {"pod on the host network", ApplyPodRecord, {Record("ADDED", PodObject("10.1.2.3", true))}, {{"10.1.2.3", ""}}},
      {"pod without an address", ApplyPodRecord, {Record("ADDED", PodObject(""))}, {{"", ""}}},
      {"finished pod keeps its earlier entry", ApplyPodRecord,
       {Record("ADDED", PodObject("10.1.2.3")), Record("MODIFIED", PodObject("10.1.2.3", false, "Succeeded"))},
       {{"10.1.2.3", "Pod: web-1 (shop)"}}},
      {"finished pod stores nothing", ApplyPodRecord, {Record("ADDED", PodObject("10.1.2.3", false, "Failed"))},
       {{"10.1.2.3", ""}}},
      {"other record types change nothing", ApplyPodRecord,
       {Record("ADDED", PodObject("10.1.2.3")), Record("BOOKMARK", PodObject("10.1.2.3"))},
       {{"10.1.2.3", "Pod: web-1 (shop)"}}},
      {"headless service", ApplyServiceRecord, {Record("ADDED", ServiceObject(R"({"clusterIP":"None"})"))},
       {{"None", ""}}},
      {"every kind of service address", ApplyServiceRecord,
       {Record("ADDED", ServiceObject(R"({"clusterIP":"10.96.0.10","loadBalancerIP":"198.51.100.1",)"
                                      R"("externalIPs":["198.51.100.2"]})",
                                      R"([{"hostname":"lb.example","ip":"198.51.100.3"}])"))},
       {{"10.96.0.10", "Service (ClusterIP): front (shop)"},
        {"198.51.100.1", "Service (LoadBalancerIP): front (shop)"},
        {"198.51.100.2", "Service (ExternalIP): front (shop)"},
        {"198.51.100.3", "Service (Ingress - lb.example): front (shop)"}}},
      {"an external IP wins over the same load-balancer IP", ApplyServiceRecord,
       {Record("ADDED", ServiceObject(R"({"loadBalancerIP":"198.51.100.1","externalIPs":["198.51.100.1"]})"))},
       {{"198.51.100.1", "Service (ExternalIP): front (shop)"}}},
      {"an ingress with a hostname only is stored under the empty address", ApplyServiceRecord,
       {Record("ADDED", ServiceObject("{}", R"([{"hostname":"lb.example"}])"))},
       {{"", "Service (Ingress - lb.example): front (shop)"}}},
      {"service deleted", ApplyServiceRecord,
       {Record("ADDED", ServiceObject(R"({"clusterIP":"10.96.0.10"})")),
        Record("DELETED", ServiceObject(R"({"clusterIP":"10.96.0.10"})"))},
       {{"10.96.0.10", ""}}},
      {"node addresses but its hostname", ApplyNodeRecord, {Record("ADDED", NodeObject())},
       {{"192.168.0.10", "Node: node-1 (InternalIP)"},
        {"203.0.113.7", "Node: node-1 (ExternalIP)"},
        {"node-1.local", ""}}},
      {"node deleted", ApplyNodeRecord, {Record("ADDED", NodeObject()), Record("DELETED", NodeObject())},
       {{"192.168.0.10", ""}, {"203.0.113.7", ""}}},
  };
  for (const Case& c : cases) {
    // A fresh resolver for each case keeps the entries of one from satisfying the next; several
    // cases reuse 10.1.2.3.
    std::shared_ptr<IPResolver> resolver = NewIPResolver();
    // Every record in the table must decode, the BOOKMARK one included: a type that changes
    // nothing is still no error.
    for (const std::string& record : c.records) EXPECT_TRUE(c.apply(record, *resolver).ok()) << c.name;
    for (const auto& [ip, name] : c.want) EXPECT_EQ(resolver->Resolve(ip), name) << c.name << ": " << ip;
  }
}

// All the calls share one resolver, so the lookups at the end come after every rejected record.
TEST(GlobalWatcherRecords, ARecordThatDoesNotDecodeChangesNothing) {
  std::shared_ptr<IPResolver> resolver = NewIPResolver();
  for (const std::string& record : {std::string("[1]"), std::string(R"({"type":"ADDED","object":7})"),
                                    std::string(R"({"type":7,"object":{}})")}) {
    EXPECT_FALSE(ApplyPodRecord(record, *resolver).ok()) << record;
    EXPECT_FALSE(ApplyServiceRecord(record, *resolver).ok()) << record;
    EXPECT_FALSE(ApplyNodeRecord(record, *resolver).ok()) << record;
  }
  // A member of the wrong type fails the whole record, even when other members would store something.
  EXPECT_FALSE(ApplyPodRecord(Record("ADDED", R"({"metadata":{"name":["web-1"]},"status":{"podIP":"10.1.2.3"}})"),
                              *resolver).ok());
  EXPECT_FALSE(ApplyServiceRecord(Record("ADDED", ServiceObject(R"({"clusterIP":"10.96.0.1","externalIPs":"x"})")),
                                  *resolver).ok());
  EXPECT_FALSE(ApplyNodeRecord(Record("ADDED", R"({"metadata":{"name":"n"},"status":{"addresses":{}}})"),
                               *resolver).ok());
  EXPECT_EQ(resolver->Resolve("10.1.2.3"), "");
  EXPECT_EQ(resolver->Resolve("10.96.0.1"), "");
}

using GlobalWatcherTest = ClusterTest;

TEST_F(GlobalWatcherTest, NamesThePodsServicesAndNodesOfTheWholeCluster) {
  FakeKubeApi& api = api_;
  // These four objects exist before the watches open; the later changes have to arrive while the
  // watches are running.
  api.Put(fixtures::Pod({.namespace_ = "shop", .name = "web-1", .pod_ip = "10.244.1.5"}));
  api.Put(fixtures::Pod({.namespace_ = "ops", .name = "agent", .pod_ip = "192.168.0.11", .host_network = true}));
  api.Put(fixtures::Service("shop", "front", "10.96.0.20", {{80, "TCP"}}));
  api.Put(fixtures::Service("kube-system", "kube-dns", "10.96.0.10", {{53, "UDP"}}));

  std::shared_ptr<IPResolver> resolver = NewIPResolver();
  std::unique_ptr<GlobalWatcher> watcher = NewGlobalWatcher(client_, resolver);
  // Pods and services come on separate tasks in no fixed order, so the wait is for all three names
  // together.
  ASSERT_TRUE(Eventually([&] {
    return resolver->Resolve("10.96.0.10") == "Service (ClusterIP): kube-dns (kube-system)" &&
           resolver->Resolve("10.96.0.20") == "Service (ClusterIP): front (shop)" &&
           resolver->Resolve("10.244.1.5") == "Pod: web-1 (shop)";
  }));
  EXPECT_EQ(resolver->Resolve("192.168.0.11"), "");  // the host's own address is not the pod's

  // Changes arrive while the watches stay open: a node joins, a pod goes.
  api.Put(fixtures::Node("node-2"));
  ASSERT_TRUE(api.Delete("v1", "Pod", "shop", "web-1"));
  // The pod's removal and the node's arrival come on different watches, so either may be seen
  // first.
  ASSERT_TRUE(Eventually([&] {
    return resolver->Resolve("10.244.1.5").empty() && resolver->Resolve("192.168.0.10") == "Node: node-2 (InternalIP)";
  }));
  // A watch limited to one namespace would ask for a path such as /api/v1/namespaces/shop/pods.
  for (const auto& r : api.RequestsTo("/api/v1/")) EXPECT_THAT(r.target, ::testing::Not(::testing::HasSubstr("/namespaces/")));

  ASSERT_TRUE(watcher->Close().ok());
  watcher.reset();  // every task has ended
  // Still one pods watch, counted after the tasks ended: the deletion of web-1 came over the
  // stream that was already open, not through a new watch.
  EXPECT_EQ(api.WatchesOpened("pods"), 1u);
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube

#include "pipeline/input/kube/client/http/annotations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fernwick::pipeline::input::kube::client::http {
namespace {

using ::testing::UnorderedElementsAre;

TEST(KubeAnnotationsTest, FilterKeepsOurKeysAndTheConfigHashAndMirror) {
  const StringMap all = {{"team1.fernwick.dev/index", "a"},     {"fernwick.fernwick.dev/index", "b"},
                         {"fernwick.dev/index", "c"},           {"kubernetes.io/config.hash", "d"},
                         {"kubernetes.io/config.source", "e"},  {"team2.fernwick.dev/index", "f"},
                         {"fernwick.dev.evil/index", "g"},      {"xfernwick.dev/index", "h"},
                         {"kubernetes.io/config.mirror", "d"}};
  EXPECT_EQ(FilterAnnotations(all, "team1"), (StringMap{{"team1.fernwick.dev/index", "a"},
                                                        {"fernwick.fernwick.dev/index", "b"},
                                                        {"kubernetes.io/config.hash", "d"},
                                                        {"kubernetes.io/config.mirror", "d"}}));
  EXPECT_EQ(FilterAnnotations(all, ""), (StringMap{{"fernwick.fernwick.dev/index", "b"},
                                                   {"fernwick.dev/index", "c"},
                                                   {"kubernetes.io/config.hash", "d"},
                                                   {"kubernetes.io/config.mirror", "d"}}));
  EXPECT_TRUE(FilterAnnotations({}, "").empty());
}

TEST(KubeAnnotationsTest, LabelsAndChosenAnnotationsBecomeLists) {
  EventFields fields;
  LabelBudget budget;
  addLabels("labels", {{"app", "web"}, {"tier", "front"}}, fields, budget);
  addLabels("no_labels", {}, fields, budget);
  const std::vector<core::Regexp> filters = {core::Regexp::Compile("^team/").value(),
                                             core::Regexp::Compile("owner").value()};
  const StringMap annotations = {{"team/lead", "ann"}, {"x.io/owner", "bob"}, {"other", "z"}};
  addAnnotations("annotations", annotations, fields, filters, budget);
  addAnnotations("unfiltered", annotations, fields, {}, budget);
  addAnnotations("unmatched", {{"other", "z"}}, fields, filters, budget);

  ASSERT_NE(fields.Find("labels"), nullptr);
  EXPECT_THAT(*fields.Find("labels")->texts(), UnorderedElementsAre("app=web", "tier=front"));
  ASSERT_NE(fields.Find("annotations"), nullptr);
  EXPECT_THAT(*fields.Find("annotations")->texts(), UnorderedElementsAre("team/lead=ann", "x.io/owner=bob"));
  EXPECT_EQ(fields.Find("no_labels"), nullptr);
  EXPECT_EQ(fields.Find("unfiltered"), nullptr);
  EXPECT_EQ(fields.Find("unmatched"), nullptr);
}

TEST(KubeAnnotationsTest, OverrideReplacesFieldsButKeepsTheTargetsAnnotations) {
  ObjectMetadata pod, owner;
  pod.Fields->V = {{"k_pod_name", "p"}, {"shared", "pod"}};
  pod.Annotations = {{"fernwick.dev/index", "pod"}};
  owner.Fields->V = {{"k_replicaset_name", "rs"}, {"shared", "owner"}};
  owner.Annotations = {{"fernwick.dev/index", "owner"}, {"fernwick.dev/source", "owner"}};
  overrideObjectMetadata(pod, owner);
  EXPECT_EQ(pod.Fields->Find("shared")->String(), "owner");
  EXPECT_EQ(pod.Fields->Find("k_replicaset_name")->String(), "rs");
  EXPECT_EQ(pod.Annotations, (StringMap{{"fernwick.dev/index", "pod"}, {"fernwick.dev/source", "owner"}}));
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client::http

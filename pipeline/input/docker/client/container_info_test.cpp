/*
 * Checks how a container record is built from raw facts and labels, how two records are compared,
 * and when its settings become fixed. The tests make records with Build and read them back through
 * Fields, Annotations and GetConfiguration. The comparison tests also read the log, because Equal
 * reports there why two records differ. The log level and the label warnings already told outlast
 * a single test, so tests that change the level put it back to info, and tests that count warnings
 * first make the process forget their container.
 */
#include "pipeline/input/docker/client/container_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "core/log/log.h"
#include "pipeline/input/annotations.h"
#include "pipeline/input/label_budget.h"
#include "testing/occurrences.h"

namespace fernwick::pipeline::input::docker::client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// 64 hex digits, the length of a full container id.
const std::string kID = "3f1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a";

// The defaults describe a running container with pid 42 and no address or mount, so a test names
// only what it varies. The field prefix is fixed to "docker_", which is why the tests look up
// names such as docker_container_id.
std::shared_ptr<ContainerInfo> Build(const std::map<std::string, std::string>& labels, std::string subdomain = "",
                                     int32_t pid = 42, bool running = true, std::vector<std::string> ip = {},
                                     std::string name = "web", std::string image = "busybox:1.36",
                                     std::vector<MountInfo> mounts = {}, std::string id = kID) {
  return NewContainerInfo("docker_", std::move(id), "sha256:abc", image, std::move(name), labels, std::move(mounts),
                          pid, running, std::move(ip), std::move(subdomain));
}

// A missing field and a field that holds no list both come back as an empty vector. Tests that
// must tell a missing field from an empty one call Fields.Find themselves.
std::vector<std::string> Texts(const ContainerInfo& info, std::string_view field) {
  const FieldValue* v = info.Fields.Find(field);
  return v != nullptr && v->texts() != nullptr ? *v->texts() : std::vector<std::string>{};
}

TEST(ContainerInfoTest, SettingsLabelsBecomeAnnotationsAndOtherSubdomainsAreDropped) {
  // A label ends up in one of three places: kept under its full key in Annotations, listed as
  // "key=value" in the labels field, or in neither.
  enum Kind { kAnnotation, kListed, kDropped };
  struct Case {
    std::string subdomain;
    std::string key;
    Kind kind;
  };
  // Each settings key has two spellings, "<subdomain>.fernwick.dev/name" and the reversed
  // "dev.fernwick.<subdomain>.name". The subdomain "fernwick" is accepted whatever subdomain is
  // configured. With "team" configured, team.fernwick.dev/logs-index is an annotation and
  // other.fernwick.dev/logs-index is dropped; with none configured, the team key is dropped too.
  const Case cases[] = {
      {"", "fernwick.dev/logs-index", kAnnotation},
      {"", "dev.fernwick.logs-index", kAnnotation},
      {"", "fernwick.fernwick.dev/logs-index", kAnnotation},
      {"", "dev.fernwick.fernwick.logs-index", kAnnotation},
      {"", "team.fernwick.dev/logs-index", kDropped},
      {"", "com.example.app", kListed},
      {"team", "team.fernwick.dev/logs-index", kAnnotation},
      {"team", "dev.fernwick.team.logs-index", kAnnotation},
      {"team", "fernwick.fernwick.dev/logs-index", kAnnotation},
      {"team", "dev.fernwick.fernwick.logs-index", kAnnotation},
      {"team", "other.fernwick.dev/logs-index", kDropped},
      {"team", "dev.fernwick.other.logs-index", kDropped},
      // Without a subdomain in front it is neither ours nor another subdomain's: an ordinary label.
      {"team", "fernwick.dev/logs-index", kListed},
      // The prefix test minds case.
      {"team", "Team.fernwick.dev/logs-index", kListed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.subdomain + " " + c.key);
    std::shared_ptr<ContainerInfo> info = Build({{c.key, "x"}}, c.subdomain);
    EXPECT_EQ(info->Annotations.count(c.key), c.kind == kAnnotation ? 1u : 0u);
    // Texts gives an empty list for annotations and dropped labels alike, so the count above is
    // what separates those two kinds.
    EXPECT_EQ(Texts(*info, "docker_container_labels"),
              c.kind == kListed ? std::vector<std::string>{c.key + "=x"} : std::vector<std::string>{});
    // The field has to be absent, not present with an empty list, when no label is listed.
    EXPECT_EQ(info->Fields.Find("docker_container_labels") != nullptr, c.kind == kListed);
  }
}

TEST(ContainerInfoTest, FieldsAndPath) {
  // One ordinary and one settings label together: the labels field may show only the first, and
  // Annotations must hold the second.
  std::shared_ptr<ContainerInfo> info =
      Build({{"app", "web"}, {"fernwick.dev/logs-index", "main"}}, "", 42, true, {"172.18.0.2", "2001:db8::2"});
  EXPECT_EQ(info->Fields.Find("docker_container_id")->String(), kID);
  EXPECT_EQ(info->Fields.Find("docker_container_name")->String(), "web");
  EXPECT_EQ(info->Fields.Find("docker_container_image")->String(), "busybox:1.36");
  EXPECT_EQ(info->Fields.Find("docker_container_imageid")->String(), "sha256:abc");
  EXPECT_THAT(Texts(*info, "docker_container_labels"), ElementsAre("app=web"));
  EXPECT_THAT(Texts(*info, "docker_container_ip"), ElementsAre("172.18.0.2", "2001:db8::2"));
  EXPECT_EQ(info->Path, kID + "/web/busybox:1.36");
  EXPECT_EQ(info->Annotations.at("fernwick.dev/logs-index"), "main");

  // Without labels and addresses the two list fields are left out, which leaves the id, name,
  // image and image id: four fields.
  std::shared_ptr<ContainerInfo> bare = Build({});
  EXPECT_EQ(bare->Fields.Find("docker_container_labels"), nullptr);
  EXPECT_EQ(bare->Fields.Find("docker_container_ip"), nullptr);
  EXPECT_EQ(bare->Fields.V.size(), 4u);
}

// Equal is called on the newly reported record with the known one as its argument, so each message
// puts the new value first: a pid going from 42 to 43 reads "new pid 43 != 42".
TEST(ContainerInfoTest, EqualComparesOnlyWhatChangesTheHandlers) {
  const std::map<std::string, std::string> labels = {{"fernwick.dev/logs-index", "main"}, {"app", "web"}};
  std::shared_ptr<ContainerInfo> known = Build(labels, "", 42, true, {"172.18.0.2"});
  struct Case {
    std::string what;
    std::shared_ptr<ContainerInfo> reported;
    std::string message;  // empty: equal
    // What SameButRunState must answer. Pid and running may differ there, while a different id,
    // annotation set or number of addresses still makes it false.
    bool same_but_run_state;
  };
  const Case cases[] = {
      {"same", Build(labels, "", 42, true, {"172.18.0.2"}), "", true},
      {"name, image, mounts and address",
       Build(labels, "", 42, true, {"172.18.0.9"}, "renamed", "other:2",
             {{"data", "/var/lib/docker/volumes/data/_data", "/data"}}),
       "", true},
      {"ordinary label",
       Build({{"fernwick.dev/logs-index", "main"}, {"app", "api"}}, "", 42, true, {"172.18.0.2"}), "", true},
      {"id", Build(labels, "", 42, true, {"172.18.0.2"}, "web", "busybox:1.36", {}, std::string(64, 'a')),
       "configuration is different " + std::string(64, 'a') + "!=" + kID, false},
      {"annotation count", Build({{"app", "web"}}, "", 42, true, {"172.18.0.2"}),
       "configuration is different (len annotations) 0!=1", false},
      {"annotation key", Build({{"fernwick.dev/logs-type", "main"}}, "", 42, true, {"172.18.0.2"}),
       "configuration is different, new annotation fernwick.dev/logs-type", false},
      {"annotation value", Build({{"fernwick.dev/logs-index", "other"}}, "", 42, true, {"172.18.0.2"}),
       "configuration is different, new annotation fernwick.dev/logs-index value other!=main", false},
      {"pid", Build(labels, "", 43, true, {"172.18.0.2"}), "configuration is different, new pid 43 != 42",
       true},
      {"address count", Build(labels, "", 42, true, {}), "configuration is different, len of IP 0!=1", false},
      {"running", Build(labels, "", 42, false, {"172.18.0.2"}),
       "configuration is different, running false!=true", true},
      {"stopped", Build(labels, "", 0, false, {"172.18.0.2"}), "configuration is different, new pid 0 != 42",
       true},
  };
  // The reasons for a difference are expected on standard output at debug level, so the level is
  // raised for the whole loop.
  core::log::SetLevel("debug");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::testing::internal::CaptureStdout();
    // Only Equal runs inside the capture, so nothing that SameButRunState might write can mix with
    // the message under test.
    const bool equal = c.reported->Equal(*known);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(equal, c.message.empty());
    if (c.message.empty()) {
      // Equal records must leave no output at all, even at debug level.
      EXPECT_THAT(out, IsEmpty());
    } else {
      // The newline ties the match to the end of the message, so extra text after the values would
      // fail the case.
      EXPECT_THAT(out, HasSubstr(c.message + "\n"));
    }
    // Asked both ways round, since the answer must not depend on which record is the older one.
    EXPECT_EQ(known->SameButRunState(*c.reported), c.same_but_run_state);
    EXPECT_EQ(c.reported->SameButRunState(*known), c.same_but_run_state);
  }
  // A container that ran and ended before its start was inspected looks as it did when created, but its
  // log is there now.
  std::shared_ptr<ContainerInfo> created = Build(labels, "", 0, false, {});
  // Both records have pid 0, are not running and have no address, so Started, set by hand below,
  // is the only thing that can tell them apart.
  std::shared_ptr<ContainerInfo> ended = Build(labels, "", 0, false, {});
  ended->Started = true;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ended->Equal(*created));
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), HasSubstr("configuration is different, started true!=false\n"));
  core::log::SetLevel("info");
}

TEST(ContainerInfoTest, NoOtherKindOfObjectIsEqual) {
  // Answers true to Equal and NameMatch, so a false result below can only come from the
  // container's own check of what it was given.
  class Pod final : public pipeline::watcher::ObservedObject {
   public:
    bool Equal(const ObservedObject&) const override { return true; }
    bool IsStopped() const override { return false; }
    bool NameMatch(const std::optional<core::Regexp>&) const override { return true; }
  };
  core::log::SetLevel("debug");
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(Build({})->Equal(Pod()));
  // A foreign object is turned down without a message, unlike a container that differs.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(), IsEmpty());
  core::log::SetLevel("info");
}

// Labels are the container's own to write: what they add to each event is bounded, and neither they nor
// the container's name can start a line of the daemon's log.
TEST(ContainerInfoTest, LabelsAddABoundedAmountAndTheirWarningsNameTheContainerOnOneLine) {
  // The value alone is as long as the whole allowance of kMaxLabelBytes, so together with its key
  // "b.huge" it cannot fit.
  const std::string big(kMaxLabelBytes, 'x');
  // The warnings told are the process's: a run of this test before left the container told. Its labels
  // fitting forgets that.
  LabelWarnings::Process().Fitted("container web\nFAKE", kMaxLabelBytes);
  ::testing::internal::CaptureStderr();
  // The map hands the labels over in key order: a.app fits, b.huge does not, and c.tier after it
  // still does. One oversized label is therefore skipped and does not end the listing. The index
  // value is one character over kMaxRoutingValue, the smallest length that must be refused.
  std::shared_ptr<ContainerInfo> info = Build({{"a.app", "web"},
                                               {"b.huge", big},
                                               {"c.tier\nFAKE", "front"},
                                               {"fernwick.dev/logs-index", std::string(kMaxRoutingValue + 1, 'i')},
                                               {"fernwick.dev/logs-bogus", "v\nFAKE injected"}},
                                              "", 42, true, {}, "web\nFAKE");
  // The settings are read before the capture ends, so that the warnings about both annotations are
  // in the captured log as well.
  EXPECT_FALSE(info->GetConfiguration().Logs.Index.has_value());
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The field keeps the line break of the label key as it is; only the log lines below show it as
  // a backslash and an n.
  EXPECT_THAT(Texts(*info, "docker_container_labels"), ElementsAre("a.app=web", "c.tier\nFAKE=front"));
  EXPECT_THAT(log, HasSubstr("labels and annotations of container web\\nFAKE exceed 8192 bytes; left out of its "
                             "events: b.huge\n"));
  EXPECT_THAT(log, HasSubstr("container web\\nFAKE - invalid annotation logs-index=iii"));
  EXPECT_THAT(log, HasSubstr("container web\\nFAKE - invalid annotation logs-bogus=v\\nFAKE injected\n"));
  // Three warnings, three line ends: one for the labels left out and one for each invalid
  // annotation. A line break let through from the name, a key or a value would raise the count.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 3) << log;
}

// Each inspect and listing builds the record again: its warning is not said again each time.
TEST(ContainerInfoTest, TheLabelWarningOfAContainerIsToldOnceUntilItsLabelsFit) {
  const std::map<std::string, std::string> cut = {{"b.huge", std::string(kMaxLabelBytes, 'x')}};
  LabelWarnings::Process().Fitted("container often-inspected", kMaxLabelBytes);  // as above
  ::testing::internal::CaptureStderr();
  // The records are thrown away: building one is enough to give the label warning.
  for (int i = 0; i < 3; i++) Build(cut, "", 42, true, {}, "often-inspected");
  // A build whose labels fit makes the process forget the warning, so the next oversized one is
  // told again.
  Build({}, "", 42, true, {}, "often-inspected");
  Build(cut, "", 42, true, {}, "often-inspected");
  // One warning from the three builds in the loop, none from the build that fits, one from the
  // last: two.
  EXPECT_EQ(testing::Occurrences(::testing::internal::GetCapturedStderr(),
                                 "labels and annotations of container often-inspected"),
            2u);
}

TEST(ContainerInfoTest, SettingsAreFixedOnceFromTheLabelsOrAsGiven) {
  // With the subdomain "team" only the first key sets the index. The "web--" key does not replace
  // it even though the container is named web, and the key without a subdomain is an ordinary
  // label here.
  const std::map<std::string, std::string> labels = {{"team.fernwick.dev/logs-index", "main"},
                                                     {"team.fernwick.dev/web--logs-index", "web-only"},
                                                     {"fernwick.dev/logs-index", "other"}};
  std::shared_ptr<ContainerInfo> parsed = Build(labels, "team");
  // Kept as a reference so that its address can be compared after SetDefinition.
  const Definition& first = parsed->GetConfiguration();
  EXPECT_EQ(first.Logs.Index, "main");
  Definition given;
  given.Logs.Index = "pod";
  parsed->SetDefinition(given);
  // The same object must come back, so a reference handed out earlier still shows the settings in
  // force.
  EXPECT_EQ(&parsed->GetConfiguration(), &first);
  EXPECT_EQ(parsed->GetConfiguration().Logs.Index, "main");

  // The other order: a definition given before the settings are first asked for wins over the
  // labels, and a second one changes nothing.
  std::shared_ptr<ContainerInfo> set = Build(labels, "team");
  set->SetDefinition(given);
  EXPECT_EQ(set->GetConfiguration().Logs.Index, "pod");
  Definition later;
  later.Logs.Index = "later";
  set->SetDefinition(later);
  EXPECT_EQ(set->GetConfiguration().Logs.Index, "pod");
}

TEST(ContainerInfoTest, StoppedAndNameFilter) {
  // Either sign is enough: pid 0 although marked running, or not running although a pid is known.
  EXPECT_TRUE(Build({}, "", 0, true)->IsStopped());
  EXPECT_TRUE(Build({}, "", 42, false)->IsStopped());
  EXPECT_FALSE(Build({}, "", 42, true)->IsStopped());

  // The pattern is anchored, so "web-1" matches and "myweb" does not. Without a pattern every name
  // passes, as the last check shows with "myweb".
  const std::optional<core::Regexp> web = *core::Regexp::Compile("^web");
  EXPECT_FALSE(Build({}, "", 42, true, {}, "myweb")->NameMatch(web));
  EXPECT_TRUE(Build({}, "", 42, true, {}, "web-1")->NameMatch(web));
  EXPECT_TRUE(Build({}, "", 42, true, {}, "myweb")->NameMatch(std::nullopt));
}

}  // namespace
}  // namespace fernwick::pipeline::input::docker::client

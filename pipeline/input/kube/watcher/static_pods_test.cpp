/*
 * Runs StaticPodIdentities against a real temporary folder tree that plays the kubelet's pod logs.
 * The fixture creates one log folder and Mirror builds the record that matches it; the first test
 * varies the record, the node or the root and checks the answer of Claim. The second keeps one
 * object through a series of claims and releases, so each of its steps relies on those before.
 */
#include "pipeline/input/kube/watcher/static_pods.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "testing/occurrences.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::kube::watcher {
namespace {

namespace fs = std::filesystem;
using client::http::RecordMetadata;
using ::testing::HasSubstr;

// 32 characters from 0-9 and a-f, so it passes the format check.
constexpr char kHash[] = "0123456789abcdef0123456789abcdef";

// The mirror pod kube-system/etcd-node-1 of a static pod of node-1, as the API server holds it.
RecordMetadata Mirror(std::string uid = "uid-mirror") {
  RecordMetadata pod;
  pod.Namespace = "kube-system";
  pod.Name = "etcd-node-1";
  pod.UID = std::move(uid);
  pod.Annotations = {{"kubernetes.io/config.hash", kHash}, {"kubernetes.io/config.mirror", kHash}};
  pod.OwnerReferences = {{.APIVersion = "v1", .Kind = "Node", .Name = "node-1", .UID = "uid-node-1"}};
  return pod;
}

class StaticPodIdentitiesTest : public ::testing::Test {
 protected:
  // Must spell the namespace, name and hash that Mirror uses, or even the unchanged pod would be
  // refused.
  StaticPodIdentitiesTest() { fs::create_directories(root_ + "/kube-system_etcd-node-1_" + kHash + "/etcd"); }

  // Declared before root_, which is built from it: members are initialised in the order of
  // declaration.
  testing::TempDir dir_;
  const std::string root_ = dir_.Path("pods");
};

// Everything in a pod record can be written by whoever creates pods, the Node owner included: only the
// kubelet's log folder of that namespace, name and hash earns the hash.
TEST_F(StaticPodIdentitiesTest, OnlyAPodWhoseLogFolderTheKubeletKeepsIsKnownByItsHash) {
  fs::create_directories(dir_.Path("elsewhere"));
  // The link leads to a folder that exists, so a check that followed links would accept it.
  fs::create_directory_symlink(dir_.Path("elsewhere"), root_ + "/evil_linked_" + kHash);
  struct Case {
    std::string what;
    std::function<void(RecordMetadata&)> change;
    std::string node = "node-1";
    std::string root;  // "": the fixture's
    bool known_by_hash = false;
  };
  const Case cases[] = {
      {"the mirror pod", [](RecordMetadata&) {}, "node-1", "", true},
      {"a copy in another namespace, Node owner and uid included",
       [](RecordMetadata& p) {
         // The annotations and owner still agree, but no folder evil_etcd-node-1_<hash> exists.
         p.Namespace = "evil";
         p.UID = "uid-thief";
       }},
      {"a copy of another name", [](RecordMetadata& p) { p.Name = "etcd-node-2"; }},
      {"a log folder that is a link",
       [](RecordMetadata& p) {
         p.Namespace = "evil";
         p.Name = "linked";
       }},
      {"no Node owner", [](RecordMetadata& p) { p.OwnerReferences.clear(); }},
      {"the owner is another node", [](RecordMetadata&) {}, "node-2"},
      {"no mirror annotation", [](RecordMetadata& p) { p.Annotations.erase("kubernetes.io/config.mirror"); }},
      {"a mirror annotation of another hash",
       [](RecordMetadata& p) {
         // Well formed too, so what counts here is that the two annotations differ.
         p.Annotations["kubernetes.io/config.mirror"] = "fedcba9876543210fedcba9876543210";
       }},
      {"a name that climbs out", [](RecordMetadata& p) { p.Name = "../kube-system_etcd-node-1"; }},
      {"no pod log folder configured", [](RecordMetadata&) {}, "node-1", "-"},
  };
  for (const Case& c : cases) {
    RecordMetadata pod = Mirror();
    c.change(pod);
    // A new object for each case, so that no refusal comes from a hash an earlier case still
    // holds. "-" becomes an empty root, since "" already means the fixture's.
    StaticPodIdentities identities(c.root == "-" ? "" : root_);
    EXPECT_EQ(identities.Claim(pod, c.node), c.known_by_hash ? kHash : "") << c.what;
  }

  // Not how the kubelet writes a hash: upper case, or a path.
  for (const char* hash : {"0123456789ABCDEF0123456789ABCDEF", ".."}) {
    // The folder is really made, so the refusal has to come from the form of the hash and not from
    // a missing folder.
    fs::create_directories(root_ + "/kube-system_etcd-node-1_" + hash);
    RecordMetadata pod = Mirror();
    pod.Annotations = {{"kubernetes.io/config.hash", hash}, {"kubernetes.io/config.mirror", hash}};
    EXPECT_EQ(StaticPodIdentities(root_).Claim(pod, "node-1"), "") << hash;
  }
}

TEST_F(StaticPodIdentitiesTest, TwoPodsNeverShareAHash) {
  StaticPodIdentities identities(root_);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(identities.Claim(Mirror("uid-1"), "node-1"), kHash);
  EXPECT_EQ(identities.Claim(Mirror("uid-1"), "node-1"), kHash);  // the holder again
  EXPECT_EQ(identities.Claim(Mirror("uid-2"), "node-1"), "");
  // Asked twice on purpose: the second refusal finds its (hash, uid) pair already noted and must
  // stay silent, hence the single warning counted below.
  EXPECT_EQ(identities.Claim(Mirror("uid-2"), "node-1"), "");
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  const std::string warning = std::string("pod etcd-node-1/kube-system (uid uid-2) claims the config hash ") +
                              kHash +
                              " that pod etcd-node-1/kube-system (uid uid-1) holds; it is known by its uid";
  EXPECT_THAT(warnings, HasSubstr(warning));
  EXPECT_EQ(testing::Occurrences(warnings, "claims the config hash"), 1u) << warnings;

  // The holder goes: the other may have the hash.
  identities.Release("uid-1");
  EXPECT_EQ(identities.Claim(Mirror("uid-2"), "node-1"), kHash);
  // The roles are now swapped: uid-1 gave the hash up and is refused like any other pod.
  EXPECT_EQ(identities.Claim(Mirror("uid-1"), "node-1"), "");

  // A holder that no longer earns the hash gives it up.
  RecordMetadata changed = Mirror("uid-2");
  // Without its Node owner the pod fails the checks, and Claim releases its hash before returning
  // "". The claim of uid-1 that follows succeeds only because of that.
  changed.OwnerReferences.clear();
  EXPECT_EQ(identities.Claim(changed, "node-1"), "");
  EXPECT_EQ(identities.Claim(Mirror("uid-1"), "node-1"), kHash);
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::watcher

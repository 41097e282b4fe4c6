#include "pipeline/input/system/cgroup/root.h"

#include <gtest/gtest.h>

#include "testing/cgroup_fakes.h"

namespace fernwick::pipeline::input::system::cgroup {
namespace {

std::optional<core::Regexp> Filter(std::string_view pattern) { return *core::Regexp::Compile(pattern); }

class CgroupRootTest : public ::testing::Test {
 protected:
  // The relative path the id resolves to, or the error's text.
  std::string Lookup(std::string_view id, const std::optional<core::Regexp>& filter = std::nullopt) {
    core::Result<std::unique_ptr<CgroupCollector>> c = root_->Resolve(id, filter);
    if (!c.ok()) return "error: " + std::string(c.error().message());
    return (*c)->GetName();
  }

  fakes::Tree tree_;
  std::shared_ptr<Root> root_ = NewRoot(std::make_shared<fakes::FakeInfo>(), tree_.path());
};

TEST_F(CgroupRootTest, WhichDirectoryAnIdResolvesTo) {
  const std::string uid = "6d8a2b1c-3e4f-4a5b-8c9d-0e1f2a3b4c5d";
  const std::string uid_ = "6d8a2b1c_3e4f_4a5b_8c9d_0e1f2a3b4c5d";
  struct Case {
    const char* name;
    std::vector<std::string> dirs;  // below "cpu"
    std::string id;
    std::optional<core::Regexp> filter;
    std::string want;
  } cases[] = {
      {"a Docker container",
       {"docker/aaa111", "docker/bbb222", "system.slice/x"},
       "bbb222",
       {},
       "/docker/bbb222"},
      {"a pod with the cgroupfs driver",
       {"kubepods/burstable/pod" + uid + "/c1", "kubepods/besteffort/pod0"},
       uid,
       {},
       "/kubepods/burstable/pod" + uid},
      {"a pod with the systemd driver, dashes written as underscores",
       {"kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + uid_ + ".slice/docker-c1.scope"},
       uid,
       {},
       "/kubepods.slice/kubepods-burstable.slice/kubepods-burstable-pod" + uid_ + ".slice"},
      {"a container of a pod, with the systemd driver",
       {"kubepods.slice/kubepods-pod" + uid_ + ".slice/cri-containerd-c0ffee.scope"},
       "c0ffee",
       {},
       "/kubepods.slice/kubepods-pod" + uid_ + ".slice/cri-containerd-c0ffee.scope"},
      {"the first of two matching siblings in name order", {"x/b-abc", "x/a-abc"}, "abc", {}, "/x/a-abc"},
      {"a match one level below wins over a deeper one", {"p/deep/abc", "p/abc2"}, "abc", {}, "/p/abc2"},
      {"an earlier sibling's subtree wins over a later shallower match",
       {"a/b/c/abc", "b/abc"},
       "abc",
       {},
       "/a/b/c/abc"},
      {"a filter passes over a match it rejects and goes on below",
       {"docker/abc/kubepods/abc"},
       "abc",
       Filter("kubepods"),
       "/docker/abc/kubepods/abc"},
      {"the root id with a filter is searched for, and no name holds a slash",
       {"docker/abc"},
       "/",
       Filter("docker"),
       "error: EOF"},
      {"no directory matches", {"docker/abc"}, "zzz", {}, "error: EOF"},
      {"an empty id matches nothing", {"docker/abc"}, "", {}, "error: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::Tree tree;
    for (const std::string& d : c.dirs) tree.Dir("cpu/" + d);
    root_ = NewRoot(std::make_shared<fakes::FakeInfo>(), tree.path());
    EXPECT_EQ(Lookup(c.id, c.filter), c.want);
  }
}

TEST_F(CgroupRootTest, RootGroupNeedsNoWalk) {
  // Even without a mount point: the collector then says that its group does not exist.
  root_ = NewRoot(std::make_shared<fakes::FakeInfo>(), tree_.path() + "/missing");
  core::Result<std::unique_ptr<CgroupCollector>> c = root_->Resolve("/", std::nullopt);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ((*c)->GetName(), "/");
  EXPECT_FALSE((*c)->Exists());
  EXPECT_EQ(root_->GetPath(), tree_.path() + "/missing");
  // Any other lookup fails with the listing's error, not "not found".
  core::Result<std::unique_ptr<CgroupCollector>> other = root_->Resolve("abc", std::nullopt);
  ASSERT_FALSE(other.ok());
  EXPECT_FALSE(IsNotFound(other.error()));
  EXPECT_EQ(other.error().message(),
            "open " + tree_.path() + "/missing/cpu,cpuacct: No such file or directory");
}

TEST_F(CgroupRootTest, CombinedCPUHierarchyIsWalked) {
  tree_.Dir("cpu,cpuacct/docker/abc");
  EXPECT_EQ(Lookup("abc"), "/docker/abc");
}

TEST_F(CgroupRootTest, SiblingsAreAnsweredFromTheCache) {
  tree_.Dirs({"cpu/docker/aaa111", "cpu/docker/bbb222", "cpu/other/ccc333"});
  EXPECT_EQ(Lookup("aaa111"), "/docker/aaa111");
  // The walk recorded every sibling it saw: with the tree gone, the sibling still resolves, to a group that
  // does not exist.
  tree_.Remove("cpu/docker");
  core::Result<std::unique_ptr<CgroupCollector>> cached = root_->Resolve("bbb222", std::nullopt);
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ((*cached)->GetName(), "/docker/bbb222");
  EXPECT_FALSE((*cached)->Exists());
  // The cache scan is not anchored: a short id found in a cached name resolves to it.
  EXPECT_EQ(Lookup("222"), "/docker/bbb222");
  // A miss empties the cache and walks again.
  EXPECT_EQ(Lookup("ccc333"), "/other/ccc333");
  EXPECT_EQ(Lookup("bbb222"), "error: EOF");
}

TEST_F(CgroupRootTest, FilterAppliesToTheWalkNotToTheCache) {
  tree_.Dirs({"cpu/docker/abc", "cpu/kubepods/abc"});
  EXPECT_EQ(Lookup("abc", Filter("^/kubepods")), "/kubepods/abc");
  // "/docker" was rejected by the filter, so it was not recorded; "/kubepods/abc" was.
  EXPECT_EQ(Lookup("abc", Filter("docker")), "/kubepods/abc");
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::cgroup

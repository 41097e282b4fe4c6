#include "pipeline/input/file/input/change_notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "pipeline/input/file/file.h"
#include "testing/pipeline_fakes.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::file::input {
namespace {

using pipeline::fakes::Eventually;

void Append(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

TEST(ChangeNotifier, CallsEveryWatcherOfTheOpenFileUntilItsWatchEnds) {
  testing::TempDir dir;
  const std::string path = dir.Path("app.log");
  Append(path, "a\n");
  auto notifier = ChangeNotifier::New();
  ASSERT_TRUE(notifier.ok()) << notifier.error().message();
  auto file = *NewFile(path);
  auto same = *NewFile(path);
  std::atomic<int> first{0}, second{0};
  auto a = (*notifier)->Watch(file->Fd(), [&] { first++; });
  auto b = (*notifier)->Watch(same->Fd(), [&] { second++; });
  ASSERT_TRUE(a.ok() && b.ok());

  Append(path, "b\n");
  EXPECT_TRUE(Eventually([&] { return first > 0 && second > 0; }));

  // Renamed away and replaced, the file read is still the one watched.
  std::filesystem::rename(path, path + ".1");
  Append(path, "new file\n");
  int seen = first;
  Append(path + ".1", "c\n");
  EXPECT_TRUE(Eventually([&] { return first > seen; }));

  // A truncation is a write too.
  seen = first;
  ASSERT_EQ(::truncate((path + ".1").c_str(), 0), 0);
  EXPECT_TRUE(Eventually([&] { return first > seen; }));

  // One watch ends, the other goes on. Both are called together for one write, the first one first, so
  // the second one being called shows the first one would have been.
  a->Reset();
  seen = first;
  const int seen_second = second;
  Append(path + ".1", "d\n");
  EXPECT_TRUE(Eventually([&] { return second > seen_second; }));
  EXPECT_EQ(first, seen);
}

TEST(ChangeNotifier, AWatchTheKernelDropsNoLongerTellsEveryChange) {
  testing::TempDir dir;
  const std::string path = dir.Path("app.log");
  Append(path, "a\n");
  auto notifier = ChangeNotifier::New();
  ASSERT_TRUE(notifier.ok());
  auto file = *NewFile(path);
  std::atomic<int> called{0};
  auto watch = (*notifier)->Watch(file->Fd(), [&] { called++; });
  ASSERT_TRUE(watch.ok());
  if (!watch->TellsEveryChange()) GTEST_SKIP() << "the temporary directory is not on a local file system";

  // Removed and closed, the file is gone and its watch with it: the function is called once more, since
  // changes may have gone untold. The watch says so before it calls: wait for both.
  std::filesystem::remove(path);
  ASSERT_TRUE(file->Close().ok());
  EXPECT_TRUE(Eventually([&] { return !watch->TellsEveryChange() && called > 0; }));
  EXPECT_EQ(called.load(), 1);
}

TEST(ChangeNotifier, WhatCannotBeWatchedFails) {
  auto notifier = ChangeNotifier::New();
  ASSERT_TRUE(notifier.ok());
  const int closed_fd = ::dup(0);
  ASSERT_GE(closed_fd, 0);
  ::close(closed_fd);
  EXPECT_FALSE((*notifier)->Watch(closed_fd, [] {}).ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::file::input

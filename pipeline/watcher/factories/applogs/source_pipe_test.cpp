/*
 * Checks the source given to files in a volume, first through VolumeSource alone and then through
 * a pipe fed from a queue. The pipe must be initialized with the file's configuration before
 * events are pulled.
 */
#include "pipeline/watcher/factories/applogs/source_pipe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::watcher::factories::applogs {
namespace {

using ::testing::HasSubstr;

TEST(AppLogsSource, OnlyFilesBelowTheVolumeRootGetTheVolumeForm) {
  struct Case {
    const char* root;
    const char* path;
    std::optional<std::string> want;
  };
  // Roots and paths are compared after cleaning, so a trailing slash, a double slash or "./" makes
  // no difference. /r/../etc/x.log becomes /etc/x.log and is refused.
  const Case cases[] = {
      {"/r", "/r/a/b.log", "/p/v:a/b.log"},
      {"/r/", "/r/a/b.log", "/p/v:a/b.log"},
      {"/r", "/r//a/./b.log", "/p/v:a/b.log"},
      {"/r", "/r", "/p/v:."},
      {"/", "/a.log", "/p/v:a.log"},
      {"/r", "/r2/x.log", std::nullopt},  // a byte prefix, not a path prefix
      {"/r", "/r/../etc/x.log", std::nullopt},
      {"/r/a", "/r", std::nullopt},
      {"r", "/r/a.log", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeSource(c.root, "v", "/p", c.path), c.want) << c.root << " " << c.path;
  }
  // With an empty prefix the source starts with the volume's name, without a leading slash.
  EXPECT_EQ(VolumeSource("/r", "data", "", "/r/x/../y.log"), "data:y.log");
}

TEST(AppLogsSource, RewritesTheSourceOfEveryEventOfTheFile) {
  const EventAnnotations input{"/var/lib/kubelet/pods/p1/volumes/logs/app/web.log", "app", "idx", "node", ""};
  // The origin both events share. Its ack ID must come through the rewrite unchanged.
  OriginRef file = NewAckFuncOrigin(input, nullptr, "file/1/2/3", nullptr);
  auto conf = std::make_shared<PipelineConfiguration>();
  conf->Annotations = std::make_shared<const EventAnnotations>(input);

  SourcePipe pipe("/var/lib/kubelet/pods/p1/volumes/logs", "logs", "/kubernetes/ns/pod");
  EXPECT_EQ(pipe.Name(), "app-logs-source-update");
  EXPECT_TRUE(pipe.Initialize(BackgroundCtx(), conf).ok());
  fakes::QueueSource source;
  source.Push(NewEvent(core::Time{}, file, EventFields(), MessageBytes("line")));
  EventPtr e = *pipe.Next(BackgroundCtx(), source);
  EventAnnotations want = input;
  want.Source = "/kubernetes/ns/pod/logs:app/web.log";
  // Compares the annotations as a whole, so a change to anything but Source fails too.
  EXPECT_EQ(e->Annotations(), want);
  EXPECT_EQ(e->AckID(), "file/1/2/3");

  // A file outside the root keeps its source, with a warning.
  SourcePipe other("/var/lib/kubelet/pods/p1/volumes/log", "log", "/p");
  ::testing::internal::CaptureStderr();
  // Initialize succeeds even for a file outside the root; the warning is the only sign.
  EXPECT_TRUE(other.Initialize(BackgroundCtx(), conf).ok());
  EXPECT_THAT(
      ::testing::internal::GetCapturedStderr(),
      HasSubstr("failed to resolve relative path. /var/lib/kubelet/pods/p1/volumes/logs/app/web.log is not "
                "under of /var/lib/kubelet/pods/p1/volumes/log"));
  // Reuses the same origin, which also shows that the first pipe did not alter it.
  source.Push(NewEvent(core::Time{}, file, EventFields(), MessageBytes("line")));
  EXPECT_EQ((*other.Next(BackgroundCtx(), source))->Annotations(), input);
}

}  // namespace
}  // namespace fernwick::pipeline::watcher::factories::applogs

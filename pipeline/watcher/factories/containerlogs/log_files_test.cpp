#include "pipeline/watcher/factories/containerlogs/log_files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/database/db.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::watcher::factories::containerlogs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

// A directory as each runtime leaves it: the log it writes, its rotated siblings and files that are not
// part of the log. Every file holds one line naming it.
TEST(LogFiles, EachRuntimesRotatedSiblingsAreReadInOrderBeforeItsLog) {
  struct Case {
    std::string runtime;
    std::string main;               // below the case's directory
    std::vector<std::string> read;  // the siblings, in the order they must be read
    std::vector<std::string> left;  // files that are not
    std::string directory;          // named like a sibling, and never read
    core::Regexp (*siblings)(std::string_view dir, std::string_view main);
  };
  const Case cases[] = {
      {"docker",
       "abc-json.log",
       {"abc-json.log-2024-05-01", "abc-json.log.1", "abc-json.log.10", "abc-json.log.2"},
       {"abc-json.log.1.gz", "abc-json.log.gz", "abc-json.logs", "abc-json.log-x", "def-json.log.1",
        "xabc-json.log.1", "config.v2.json"},
       "abc-json.log.3",
       [](std::string_view, std::string_view main) { return DockerLogSiblings(main); }},
      // The log of the start before is read on; those of the later starts are their own pipelines'.
      {"cri-o",
       "2.log",
       {"1.log", "1.log.20240501-100000", "2.log.20240501-110000"},
       {"0.log", "0.log.20240501-100000", "3.log", "12.log", "2.log.20240501-110000.gz", "2.log.tmp", "a.log",
        "2.log.20240501"},
       "2.log.20240501-120000",
       [](std::string_view dir, std::string_view) { return CrioLogSiblings(dir, 2); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runtime);
    testing::TempDir tmp;
    // Metacharacters in the directory are taken literally.
    const std::string dir = tmp.Path("containers/a+b.c");
    fs::create_directories(dir);
    fs::create_directories(tmp.Path("db"));
    std::vector<std::string> want;
    for (const std::string& name : c.read) want.push_back(name + "\n");
    want.push_back(c.main + "\n");
    std::vector<std::string> names = c.read;
    names.insert(names.end(), c.left.begin(), c.left.end());
    names.push_back(c.main);
    for (const std::string& name : names) std::ofstream(dir + "/" + name) << name << "\n";
    fs::create_directories(dir + "/" + c.directory);

    auto db = core::database::OpenWithConfiguration(tmp.Path("db"), {});
    ASSERT_TRUE(db.ok());
    core::ManualClock clock;
    LogInputSettings settings{
        *input::file::db::NewAckDB(**db, 1h, clock), 1s, 10s, 0, 256, 1 << 20, 128, &clock};
    const std::string main = dir + "/" + c.main;
    auto in = NewLogInput(main, c.siblings(dir, main), settings, EventFields(),
                          EventAnnotations{"src", "type", "", "", ""});
    EXPECT_EQ(in->Name(), "rotated-" + main);
    auto conf = in->Initialize(BackgroundCtx());
    ASSERT_TRUE(conf.ok());
    EXPECT_EQ((*conf)->Annotations->Source, "src");

    std::vector<std::string> got;
    std::vector<EventPtr> events;
    for (auto r = in->Next(BackgroundCtx()); r.ok(); r = in->Next(BackgroundCtx())) {
      got.emplace_back((*r)->Message.view());
      events.push_back(std::move(*r));
    }
    EXPECT_THAT(got, ElementsAreArray(want));
    for (EventPtr& e : events) e->Ack();
  }
}

}  // namespace
}  // namespace fernwick::pipeline::watcher::factories::containerlogs

// What the Docker factories' tests share: a node with a state database, an output registry whose default
// and "splunk" outputs record and acknowledge, a second Splunk section and the discard output, and
// containers built as the Docker clients build them.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/database/db.h"
#include "pipeline/input/docker/client/container_info.h"
#include "pipeline/input/file/db/ackdb.h"
#include "pipeline/output/devnull/devnull.h"
#include "pipeline/output/factory.h"
#include "testing/recording_output.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::docker::watcher::factories::testutil {

struct Node {
  Node() {
    std::filesystem::create_directories(tmp.Path("db"));
    db = std::move(*core::database::OpenWithConfiguration(tmp.Path("db"), {}));
    ackDb = *file::db::NewAckDB(*db, std::chrono::hours(1), core::SystemClock());
    outputs = output::NewFactory({{"", splunk}, {"splunk", splunk}, {"splunk::other", other},
                                  {"devnull", output::devnull::NewBuilder()}});
  }

  fernwick::testing::TempDir tmp;
  std::unique_ptr<core::database::DB> db;
  std::shared_ptr<file::db::AckDB> ackDb;
  std::shared_ptr<fernwick::testing::RecordingOutput> splunk = fernwick::testing::RecordingOutput::Acknowledging("splunk");
  std::shared_ptr<fernwick::testing::RecordingOutput> other =
      fernwick::testing::RecordingOutput::Acknowledging("splunk::other");
  std::shared_ptr<output::Factory> outputs;
};

inline std::shared_ptr<client::ContainerInfo> Container(std::string id, std::map<std::string, std::string> labels,
                                                        std::vector<client::MountInfo> mounts = {}) {
  return client::NewContainerInfo("docker_", std::move(id), "sha256:0123", "nginx", "web", labels, std::move(mounts),
                                  42, true, {}, "");
}

}  // namespace fernwick::pipeline::input::docker::watcher::factories::testutil

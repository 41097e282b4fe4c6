// The Docker client over Docker's on-disk container records ("<root>/containers/<id>/config.v2.json"), for
// hosts where the Engine API cannot be reached. It lists and describes containers; it has no event stream
// and no API, and its daemon facts are only this machine's host name and "linux".
#pragma once

#include <memory>
#include <string>

#include "pipeline/input/docker/client/client.h"

namespace fernwick::pipeline::input::docker::client::disk {

// The largest record file read.
inline constexpr size_t kMaxRecordFile = 16 << 20;

// Never fails; reads nothing until asked.
std::shared_ptr<Client> NewClient(std::string docker_root_dir, std::string prefix, std::string annotations_subdomain);

}  // namespace fernwick::pipeline::input::docker::client::disk

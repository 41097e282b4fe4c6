// The CRI-O daemon's own HTTP API: a container's record (the pod stream needs its process id) and the
// daemon's information (verify asks whether it answers at all).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::pipeline::input::crio::client {

// The JSON body of "/containers/<id>"; other keys are ignored, missing ones stay at zero.
struct ContainerInfo {
  std::string Name;                                 // "name"
  int64_t Pid = 0;                                  // "pid"
  std::string Image;                                // "image"
  int64_t CreatedTime = 0;                          // "created_time"
  std::map<std::string, std::string> Labels;        // "labels"
  std::map<std::string, std::string> Annotations;   // "annotations"
  std::string LogPath;                              // "log_path"
  std::string Root;                                 // "root"
  std::string IP;                                   // "ip_address"
};

// The body of "/info", read only to prove that the daemon answers with JSON.
struct CrioInfo {};

class Client {
 public:
  virtual ~Client() = default;
  virtual core::Result<ContainerInfo> GetContainer(std::string_view id) = 0;
  virtual core::Result<CrioInfo> GetInfo() = 0;
};

// "{name pid image created_time map[k:v] map[k:v] log_path root ip}": the record's members in order, for
// trace lines.
std::string FormatContainerInfo(const ContainerInfo& info);

}  // namespace fernwick::pipeline::input::crio::client

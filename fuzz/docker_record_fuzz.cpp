// Container records, daemon facts and event lines come from the Docker daemon's answers and from files under its data
// root. Whatever the bytes, decoding must not crash, a record that decodes must be consistent with itself,
// invalid UTF-8 must not stop a text from decoding, and the API version agreed on must be one the client
// knows.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/utf8.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/client/record_json.h"
#include "pipeline/input/docker/watcher/provider.h"
#include "pipeline/input/json_member.h"

namespace {

using namespace fernwick;
using namespace fernwick::pipeline::input::docker::client;

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckRecord(const ContainerInfo& c) {
  Check(!c.Name.starts_with('/'));
  Check(c.Path.starts_with(c.ID + "/" + c.Name + "/"));
  const pipeline::FieldValue* id = c.Fields.Find("docker_container_id");
  Check(id != nullptr && id->String() == c.ID);
  for (const std::string& ip : c.IP) Check(!ip.empty());
  Check(c.IP.empty() == (c.Fields.Find("docker_container_ip") == nullptr));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string valid = core::ToValidUtf8(text);
  Check(core::ValidUtf8(valid));
  Check(!core::ValidUtf8(text) || valid == text);

  // A line of the event stream: a decoded one holds what the line said.
  core::Result<pipeline::input::docker::watcher::ContainerEvent> event =
      pipeline::input::docker::watcher::ParseContainerEvent(text);
  Check(!event.ok() || text.find('{') != std::string_view::npos);

  const std::string spoken = http::NegotiateApiVersion(text);
  int major = 0, minor = 0;
  Check(std::sscanf(spoken.c_str(), "v%d.%d", &major, &minor) == 2);
  Check(major < 1 || (major == 1 && minor <= 51));

  nlohmann::json doc;
  if (!pipeline::input::ParseJSON(text, &doc).ok()) return 0;
  for (RecordSource source : {RecordSource::kEngineAPI, RecordSource::kDisk}) {
    core::Result<std::shared_ptr<ContainerInfo>> c = ContainerFromJSON(doc, source, "docker_", "team");
    if (c.ok()) CheckRecord(**c);
  }
  (void)DaemonInfoFromJSON(doc);
  return 0;
}

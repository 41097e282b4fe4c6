// The CRI-O section: the daemon's API answers and its log folder holds container logs.
#include <fmt/format.h>

#include "cmd/verify/report.h"
#include "core/filepath/filepath.h"
#include "core/filepath/glob.h"
#include "core/log/log.h"
#include "pipeline/input/crio/client/http/client.h"

namespace fernwick::cmd::verify {
namespace {

constexpr std::string_view kSafeToIgnore = "if you are using docker runtime, safe to ignore";

}  // namespace

// Silent unless a CRI-O section is configured and the environment is kubernetes or openshift.
// After the header the two checks run independently: a failed API check does not stop the one for
// the logs.
void verifyReport::verifyCRIOConfiguration(const std::string& runtime) {
  if (!conf_.GeneralCRIO) return;
  if (general_.Environment != "kubernetes" && general_.Environment != "openshift") return;
  section("CRI-O configuration");
  if (!runtime.empty() && !runtime.starts_with("cri-o")) {
    otherRuntime();
    return;
  }
  verifyCRIOClient();
  verifyCRIOContainerLogs();
}

void verifyReport::verifyCRIOClient() {
  const configuration::Configuration_GeneralCRIO& crio = *conf_.GeneralCRIO;
  // Without a URL the report gets no api line at all.
  if (crio.Url.empty()) return;
  core::Result<std::shared_ptr<pipeline::input::crio::client::Client>> client =
      pipeline::input::crio::client::http::NewClient(crio.Url, crio.Timeout);
  if (!client.ok()) {
    failed("api");
    detail(fmt::format("could not construct URL (err = {})", client.error()));
    detail(kSafeToIgnore);
    return;
  }
  // The answer's content is not looked at: any answer without an error passes.
  if (core::Result<pipeline::input::crio::client::CrioInfo> info = (*client)->GetInfo(); !info.ok()) {
    failed("api");
    detail(fmt::format("could not connect (err = {})", info.error()));
    detail(kSafeToIgnore);
    return;
  }
  ok("api");
}

void verifyReport::verifyCRIOContainerLogs() {
  if (!conf_.InputContainerFiles) return;
  const std::string& folder = conf_.InputContainerFiles->CriOPath;
  // A pod's folder, then a container's folder, then the container's first log.
  core::Result<std::vector<std::string>> logs = core::filepath::Glob(core::filepath::Join(folder, "*/*/0.log"));
  if (!logs.ok()) {
    failed("files");
    detail(fmt::format("cannot access {}, err = {}", folder, logs.error()));
    detail(kSafeToIgnore);
    return;
  }
  // A pattern without matches is an empty list and no error, so it needs a case of its own.
  if (logs->empty()) {
    failed("files");
    detail(fmt::format("could not find CRI-O logs under {}", folder));
    detail(kSafeToIgnore);
    return;
  }
  core::log::Info().Printf("verified cri-o container files folder");
  ok("files");
}

}  // namespace fernwick::cmd::verify

#include "testing/node_exporter.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/http/client.h"

namespace fernwick::testing {
namespace {

// Whether GET url answers 200.
bool Answers(core::http::Client& client, const std::string& url) {
  core::http::ClientRequest request;
  request.Url = core::http::URL::Parse(url).value();
  core::Result<std::unique_ptr<core::http::ClientResponse>> response = client.Do(request);
  if (!response.ok()) return false;
  const bool ok = (*response)->BodyDiscard().ok();
  (void)(*response)->Close();  // the answer is known
  return ok;
}

}  // namespace

NodeExporter::NodeExporter(const std::string& dir, const std::vector<std::string>& args) {
  if (access(kBinary, X_OK) != 0) {
    error_ = std::string(kBinary) + " is not installed (scripts/deps installs it)";
    return;
  }
  core::http::ClientConfiguration conf;
  conf.DefaultTimeout = std::chrono::seconds(5);
  std::shared_ptr<core::http::Client> client = core::http::NewClient(conf).value();
  for (int attempt = 0; attempt < 5; attempt++) {
    port_ = FreeLoopbackPort();
    std::vector<std::string> argv = {kBinary, "--web.listen-address=127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto process = std::make_unique<Process>(argv, std::map<std::string, std::string>{}, dir);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (process->running() && std::chrono::steady_clock::now() < deadline) {
      if (Answers(*client, url()) && process->running()) {
        process_ = std::move(process);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "node exporter did not start: " + process->Stderr();
    if (process->running()) return;  // it hangs: another port will not help
  }
}

NodeExporter::~NodeExporter() {
  if (process_) {
    process_->Signal(SIGTERM);
    process_->Wait();
  }
}

std::string NodeExporter::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics"; }

}  // namespace fernwick::testing

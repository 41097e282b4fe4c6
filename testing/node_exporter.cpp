/*
 * Runs prometheus-node-exporter as a child process for the lifetime of the object. The constructor
 * goes through two waits under one 60-second deadline: first for the log line that names the port,
 * then for an answer on that port. process_ is set only after both succeed, which is what ok()
 * tests; otherwise error_ holds the reason.
 */
#include "testing/node_exporter.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/http/client.h"
#include "core/strconv.h"

namespace fernwick::testing {
namespace {

// Whether GET url answers 200.
bool Answers(core::http::Client& client, const std::string& url) {
  core::http::ClientRequest request;
  request.Url = core::http::URL::Parse(url).value();
  core::Result<std::unique_ptr<core::http::ClientResponse>> response = client.Do(request);
  if (!response.ok()) return false;
  // A body that cannot be discarded counts as no answer, even though the request itself succeeded.
  const bool ok = (*response)->BodyDiscard().ok();
  (void)(*response)->Close();  // the answer is known
  return ok;
}

// It logs the address it got: msg="Listening on" address=127.0.0.1:<port>.
constexpr const char* kListening = "msg=\"Listening on\" address=127.0.0.1:";

// The port of the listening line, once the line is complete; 0 before.
int ListeningPort(const Process& process) {
  const std::string err = process.Stderr();
  const size_t at = err.find(kListening);
  if (at == std::string::npos) return 0;
  const size_t begin = at + std::char_traits<char>::length(kListening);
  const size_t end = err.find_first_not_of("0123456789", begin);
  if (end == std::string::npos) return 0;  // the line is still being written
  core::Result<int64_t> port = core::ParseInt(std::string_view(err).substr(begin, end - begin));
  return port.ok() ? static_cast<int>(*port) : 0;
}

}  // namespace

NodeExporter::NodeExporter(const std::string& dir, const std::vector<std::string>& args) {
  if (access(kBinary, X_OK) != 0) {
    error_ = std::string(kBinary) + " is not installed (scripts/deps installs it)";
    return;
  }
  auto process = std::make_unique<Process>(
      [&] {
        std::vector<std::string> argv = {kBinary, "--web.listen-address=127.0.0.1:0"};
        argv.insert(argv.end(), args.begin(), args.end());
        return argv;
      }(),
      std::map<std::string, std::string>{}, dir);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls the log every 20 ms; a child that exits early ends the wait without using up the
  // deadline.
  while ((port_ = ListeningPort(*process)) == 0 && process->running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (port_ == 0) {
    error_ = "node exporter did not start: " + process->Stderr();
    return;
  }
  core::http::ClientConfiguration conf;
  // Bounds a single attempt. The deadline is checked only between attempts, so the last one may
  // run past it.
  conf.DefaultTimeout = std::chrono::seconds(5);
  std::shared_ptr<core::http::Client> client = core::http::NewClient(conf).value();
  while (process->running() && std::chrono::steady_clock::now() < deadline) {
    // Checked again after the answer, because a child that died meanwhile could have left its port
    // to another program.
    if (Answers(*client, url()) && process->running()) {
      process_ = std::move(process);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // port_ stays set here, so a non-zero port() does not imply ok().
  error_ = "node exporter does not answer: " + process->Stderr();
}

NodeExporter::~NodeExporter() {
  if (process_) {
    // The signal has to come before Wait, since the exporter runs until it is told to stop.
    process_->Signal(SIGTERM);
    process_->Wait();
  }
}

std::string NodeExporter::url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/metrics"; }

}  // namespace fernwick::testing

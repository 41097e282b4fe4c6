// The static watcher: serves one [input.prometheus::<name>] section. From the section's endpoint texts it
// picks the first that answers, turns it into the current list of target URLs on every tick, and keeps one
// scrape pipeline per target: pipelines start for new URLs and close for URLs no longer listed.
//
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<staticWatcher> w,
//                       NewStaticWatcher("node", "", "", "", "", false, 30s, agent, {"http://:9100/metrics"},
//                                        annotations, 60s, fields, false, nullptr, builder));
//   instance.AddCloser(100, "node", [w] { return w->Close(); });
//
// Endpoint texts: a URL (without host: the first local address that answers on its port), or
// service-http(s)://<service>/<path> and endpoint-http(s)://<endpoints>[:<port>]/<path>, which need the
// Kubernetes list client. A chosen text stays chosen for the watcher's life.
//
// Credentials: the bearer token read from the token file goes only to targets reached over https, or to
// the host the endpoint text names (or this host itself, for a text without host). Passwords in endpoint
// URLs never reach log lines, pipeline names or the source of events.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/close_signal.h"
#include "core/http/client.h"
#include "core/log/log.h"
#include "core/result.h"
#include "core/task.h"
#include "pipeline/event_annotations.h"
#include "pipeline/event_fields.h"
#include "pipeline/input/kube/client/list_client.h"
#include "pipeline/input/prometheus/limits.h"
#include "pipeline/input/prometheus/local_addresses.h"
#include "pipeline/input/prometheus/url_resolver.h"
#include "pipeline/pipe.h"
#include "pipeline/pipeline_builder.h"

namespace fernwick::pipeline::input::prometheus {

class staticWatcher {
 public:
  struct Settings {
    std::string name;
    std::vector<std::string> urls;
    EventAnnotations annotations;
    core::Duration interval{};
    bool withHelp = false;
    ParserLimits limits;
  };

  // Use NewStaticWatcher.
  staticWatcher(Settings settings, std::shared_ptr<core::http::Client> tokenClient,
                std::shared_ptr<core::http::Client> plainClient, const EventFields& fields,
                std::shared_ptr<kube::client::ListClient> kubeClient, PipelineBuilder builder,
                AddressLister addresses, core::Clock& clock);
  ~staticWatcher();
  staticWatcher(const staticWatcher&) = delete;
  staticWatcher& operator=(const staticWatcher&) = delete;

  // Starts the monitor task, whose first pass runs at once. NewStaticWatcher does it.
  void Start();
  // Stops the watcher and returns once every target pipeline is closed. Later calls do nothing.
  core::Error Close();

  // Passes done so far and targets running now, for tests.
  int64_t passes() const { return passes_.load(std::memory_order_acquire); }
  size_t targets() const { return targets_.load(std::memory_order_acquire); }

 private:
  struct entry {
    int64_t updated = 0;  // the pass that last listed the URL
    std::unique_ptr<Pipeline> p;
  };

  void monitor();
  void pass(int64_t number);
  void closeAll();
  void startPipeline(const prometheusUrl& target, int64_t number);
  std::unique_ptr<urlResolver> getUrlResolver();
  core::Result<std::unique_ptr<urlResolver>> createURLResolver(const std::string& text);
  bool verifyUrl(const prometheusUrl& target);
  // The client for a target: the one with the bearer token only where the token may go.
  const std::shared_ptr<core::http::Client>& clientFor(const prometheusUrl& target) const;

  const Settings settings_;
  core::log::Logger log_;
  const std::shared_ptr<core::http::Client> tokenClient_;  // sends the bearer token; may be the plain one
  const std::shared_ptr<core::http::Client> plainClient_;
  const std::shared_ptr<const EventFields> fields_;
  const std::shared_ptr<kube::client::ListClient> kubeClient_;
  const PipelineBuilder builder_;
  const AddressLister addresses_;
  core::Clock& clock_;
  // The monitor task's alone.
  std::map<std::string, entry> pipelines_;
  std::unique_ptr<urlResolver> resolver_;

  std::atomic<int64_t> passes_{0};
  std::atomic<size_t> targets_{0};
  std::atomic<bool> closed_{false};
  core::CloseSignal closingCh_;
  core::Task monitor_;  // last: joined before the rest goes

};

// A certificate path that names no file is logged ("file does not exist <path>. ignoring") and cleared, so
// that the client is built without it. Other look-up errors keep the path.
void DropMissingFile(std::string& path);

// The token of a bearer-token file, without the line break that ends most such files (a header cannot
// carry it, and every scrape would fail).
core::Result<std::string> ReadBearerToken(const std::string& path);

// The arguments follow the settings of a section: name (the log prefix); the bearer-token file, the CA
// file, the client certificate and key files (each empty for none); insecure (accept any server
// certificate); the time-out of every request; the User-Agent; the endpoint texts, tried in order; the
// annotations of the events (Type "prometheus" when empty); the interval (positive), of the ticks and the
// scrapes; the base fields; whether events carry help texts; the Kubernetes list client (may be absent);
// the builder every target pipeline starts from. An unreadable token file and missing certificate files are
// logged and left out; only a client that cannot be built, or an interval that is not positive, fails.
core::Result<std::shared_ptr<staticWatcher>> NewStaticWatcher(
    std::string name, const std::string& tokenPath, std::string caPath, std::string clientCertPath,
    std::string clientKeyPath, bool insecure, core::Duration timeout, const std::string& userAgent,
    std::vector<std::string> urls, EventAnnotations annotations, core::Duration interval,
    const EventFields& fields, bool includeHelp, std::shared_ptr<kube::client::ListClient> kubeClient,
    PipelineBuilder builder, ParserLimits limits = {}, core::Clock& clock = core::SystemClock(),
    AddressLister addresses = GetAllIpAddresses);

}  // namespace fernwick::pipeline::input::prometheus

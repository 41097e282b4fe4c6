// The Splunk output sections: every configured URL answers an OPTIONS request, and one test event per
// index in use reaches one of the section's URLs.
#include <fmt/format.h>

#include <random>
#include <set>

#include "cmd/verify/files.h"
#include "cmd/verify/report.h"
#include "core/generator/generator.h"
#include "core/http/client.h"
#include "core/http/gzip.h"
#include "core/http/header.h"
#include "core/json/json.h"
#include "core/log/log.h"
#include "pipeline/input/prometheus/url_resolver.h"

namespace fernwick::cmd::verify {
namespace {

using configuration::Configuration;
using configuration::Configuration_OutputSplunk;
using core::http::URL;

// The indexes the inputs write to, whichever output they are routed to; the empty name stands for an
// input that leaves the index to the token's default.
std::set<std::string> IndexSet(const Configuration& c) {
  // A set merges inputs that share an index and hands the names back sorted, with the empty name
  // first. If four inputs write to metrics, the collector gets one test event for it, and the
  // report's POST lines have a stable order.
  std::set<std::string> indexes;
  // The section itself is tested before its switch because a section absent from the configuration
  // has no switch to read.
  auto take = [&](const auto& section) {
    if (section && !section->Disabled) indexes.insert(section->Index);
  };
  take(c.InputContainerFiles);
  take(c.InputApplicationLogs);
  for (const auto& [name, files] : c.InputFiles) {
    if (!files.Disabled) indexes.insert(files.Index);
  }
  take(c.InputDocker);
  take(c.InputKubernetesEvents);
  // The host and cgroup halves have separate optional switches, and a half counts only when its
  // switch is present and false. With disabled.host = false and disabled.cgroup = true, only
  // IndexHost is added; a half whose switch is unset adds nothing.
  if (c.InputSystem) {
    if (c.InputSystem->DisabledHost && !*c.InputSystem->DisabledHost) indexes.insert(c.InputSystem->IndexHost);
    if (c.InputSystem->DisabledCgroup && !*c.InputSystem->DisabledCgroup) {
      indexes.insert(c.InputSystem->IndexCgroup);
    }
  }
  // One switch covers both indexes here, unlike the system section, so they are added together;
  // when they are equal, the set keeps one.
  if (c.InputProc && !c.InputProc->Disabled) {
    indexes.insert(c.InputProc->IndexHost);
    indexes.insert(c.InputProc->IndexCgroup);
  }
  take(c.InputNetworkStats);
  take(c.InputNetworkSocketTable);
  take(c.InputWinContainersStats);
  take(c.InputPrometheusAuto);
  // A disabled scrape section counts too: only the other inputs are looked at by their switch.
  for (const auto& [name, prometheus] : c.InputPrometheus) indexes.insert(prometheus.Index);
  return indexes;
}

// A client of its own for each request, so that each request carries a channel of its own.
core::Result<std::shared_ptr<core::http::Client>> NewSplunkClient(const URL& url,
                                                                 const Configuration_OutputSplunk& s,
                                                                 bool gzip) {
  // Each optional setting is copied only when it is present, so an absent one leaves the client
  // configuration's own default in place instead of overwriting it with an empty value.
  core::http::ClientConfiguration conf;
  if (s.CaPath) conf.CAPath = *s.CaPath;
  if (s.CaName) conf.CAName = *s.CaName;
  if (s.ClientCertPath) conf.ClientCertPath = *s.ClientCertPath;
  if (s.ClientKeyPath) conf.ClientKeyPath = *s.ClientKeyPath;
  if (s.Insecure) conf.Insecure = *s.Insecure;
  if (s.ProxyUrl) conf.ProxyURL = *s.ProxyUrl;
  // Secrets lose a trailing line break, as the daemon's own client takes them.
  if (s.ProxyBasicAuth) conf.ProxyBasicAuthorization = core::http::TrimTrailingLineBreaks(*s.ProxyBasicAuth);
  if (s.Timeout) conf.DefaultTimeout = *s.Timeout;
  // The idle timeout is ten times the sending frequency: a frequency of 5 s keeps an idle
  // connection for 50 s.
  if (s.Frequency) conf.DefaultIdleConnTimeout = *s.Frequency * 10;
  conf.Headers.Set("X-Splunk-Request-Channel", core::generator::UUID4());
  // The header is sent even when no token is configured, with nothing after the scheme word, which
  // leaves the verdict to the collector.
  conf.Headers.Set("Authorization",
                   "Splunk " + std::string(core::http::TrimTrailingLineBreaks(s.Token.value_or(""))));
  conf.Headers.Set("User-Agent", "collector-test");
  conf.Headers.Set("Accept", "application/json");
  // This header has to agree with the body passed to Send later. The POST check derives both from
  // the same level, and the OPTIONS check, which has no body, passes false.
  if (gzip) conf.Headers.Set("Content-Encoding", "gzip");
  conf.Url = url;
  return core::http::NewClient(conf);
}

// {"event":"test","index":"<index>"}, without the index member for the empty index.
std::string TestEvent(const std::string& index) {
  std::string event = R"({"event":"test")";
  if (!index.empty()) {
    // The name goes through the JSON encoder because a quote or backslash pasted in as it stands
    // would break the object.
    event += R"(,"index":)";
    core::json::EncodeString(index, event);
  }
  event += '}';
  return event;
}

// Sends one request; the answer's body is not read.
core::Error Send(core::http::Client& client, const char* method, core::http::ReadSeeker* body, size_t size) {
  core::http::ClientRequest request;
  request.Method = method;
  request.Body = body;
  // A null body means a request without content, as for OPTIONS: size is then ignored and no
  // Content-Length is set.
  if (body != nullptr) request.Headers.Set("Content-Length", std::to_string(size));
  core::Result<std::unique_ptr<core::http::ClientResponse>> response = client.Do(request);
  // A refusal by the collector arrives here too, not just a failed connection: a 403 answer comes
  // back as an error whose text holds the status and the response, and the callers put that text
  // in the report.
  if (!response.ok()) return response.error();
  // A failed close is logged but not returned, since the collector has already accepted the
  // request by then.
  if (core::Error err = (*response)->Close(); !err.ok()) core::log::Debug().Printf("failed to close response. {}", err);
  return core::Error();
}

// Logs a failure once for both callers and returns the result unchanged. The callers then leave at
// once, so the log is where an unparsable URL shows up, not the report.
core::Result<URL> ParseSplunkURL(const std::string& url) {
  core::Result<URL> parsed = URL::Parse(url);
  if (!parsed.ok()) {
    core::log::Error().Printf("failed to parse splunk url {}. {}", ShownURL(url),
                              pipeline::input::prometheus::LoggableParseError(url, parsed.error()));
  }
  return parsed;
}

}  // namespace

// Runs in two passes: OPTIONS to every configured URL, which also gathers the URLs, then one POST
// per index to a URL drawn from that list.
void verifyReport::verifySplunk(const std::string& name, const Configuration_OutputSplunk& s) {
  section(name.empty() ? std::string("Splunk output") : fmt::format("Splunk({}) output", name));
  std::vector<std::string> urls;
  // An empty url counts as not set, so it is neither checked nor offered to the POST pass.
  if (s.Url && !s.Url->empty()) {
    verifySplunkURLWithOptions(*s.Url, s);
    urls.push_back(*s.Url);
  }
  for (const auto& [key, url] : s.Urls) {
    verifySplunkURLWithOptions(url, s);
    urls.push_back(url);
  }
  // This return must stay ahead of the distribution: with no URLs, size() - 1 would wrap round to
  // the largest size_t and the pick would index an empty vector. With three URLs the range is 0 to
  // 2.
  if (urls.empty()) return;
  std::minstd_rand random(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, urls.size() - 1);
  // Every index draws its own URL, so one run does not try each pair of URL and index. With a
  // single URL the draw always gives 0, which makes the report predictable.
  for (const std::string& index : IndexSet(conf_)) verifySplunkURLWithPost(urls[pick(random)], index, s);
}

void verifyReport::verifySplunkURLWithOptions(const std::string& url, const Configuration_OutputSplunk& s) {
  core::Result<URL> parsed = ParseSplunkURL(url);
  if (!parsed.ok()) return;
  core::Result<std::shared_ptr<core::http::Client>> client = NewSplunkClient(*parsed, s, false);
  if (!client.ok()) {
    core::log::Error().Printf("failed to construct http client for Splunk. {}", client.error());
    return;
  }
  const std::string shown = ShownURL(url);
  if (core::Error err = Send(**client, "OPTIONS", nullptr, 0); !err.ok()) {
    core::log::Error().Printf("failed to send OPTIONS request to {}. {}", shown, err);
    // The order matters: failed writes the line of the check, and detail writes the indented
    // reason that belongs beneath it.
    failed(fmt::format("OPTIONS(url={})", shown));
    detail(fmt::format("verify URL and Token {} (err = {})", shown, err));
    return;
  }
  core::log::Info().Printf("verified: splunk url {} with OPTIONS request", shown);
  ok(fmt::format("OPTIONS(url={})", shown));
}

void verifyReport::verifySplunkURLWithPost(const std::string& url, const std::string& index,
                                           const Configuration_OutputSplunk& s) {
  core::Result<URL> parsed = ParseSplunkURL(url);
  if (!parsed.ok()) return;
  // An unset level takes the gzip default. Level 0 turns compression off altogether: the event is
  // sent as plain JSON, and the client gets no Content-Encoding header.
  const int level = s.CompressionLevel ? configuration::GetCompressionLevel(*s.CompressionLevel)
                                       : core::http::GzipWriter::kDefaultCompression;
  core::Result<std::shared_ptr<core::http::Client>> client = NewSplunkClient(*parsed, s, level != 0);
  if (!client.ok()) {
    core::log::Error().Printf("failed to construct http client for splunk. {}", client.error());
    return;
  }
  const std::string event = TestEvent(index);
  const std::string body = level != 0 ? core::http::GzipCompress(event, level) : event;
  core::http::BytesReader reader(body);
  const std::string shown = ShownURL(url);
  // The size is that of the body as sent, after any compression, not that of the event text. The
  // body and its reader are locals here, so both last until Send returns.
  if (core::Error err = Send(**client, "POST", &reader, body.size()); !err.ok()) {
    core::log::Error().Printf("failed to send POST request to {} with index {}. {}", shown, index, err);
    // The empty index is shown as it is, so its line reads "index=)".
    failed(fmt::format("POST(url={}, index={})", shown, index));
    detail(fmt::format("verify URL and Token {} (err = {})", shown, err));
    return;
  }
  core::log::Info().Printf("verified: splunk url {} with POST request and index {}", shown, index);
  ok(fmt::format("POST(url={}, index={})", shown, index));
}

}  // namespace fernwick::cmd::verify

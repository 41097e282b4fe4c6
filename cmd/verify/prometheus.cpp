// The Prometheus section: for every static scrape section, one of its endpoints answers with a body the
// parser reads.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/verify/report.h"
#include "core/env/env.h"
#include "core/http/client.h"
#include "core/log/log.h"
#include "pipeline/input/prometheus/parser.h"
#include "pipeline/input/prometheus/static_watcher.h"
#include "pipeline/input/prometheus/url_resolver.h"

namespace fernwick::cmd::verify {
namespace {

using configuration::Configuration_Prometheus;
using core::http::URL;
namespace prometheus = pipeline::input::prometheus;

// Builds one client per section, which then serves all endpoints of that section. The paths are
// copied into `conf` first, so DropMissingFile works on the copies and the section stays as
// configured.
core::Result<std::shared_ptr<core::http::Client>> NewScrapeClient(const Configuration_Prometheus& section,
                                                                 const std::string& userAgent) {
  core::http::ClientConfiguration conf;
  conf.CAPath = section.CertPath;
  conf.ClientCertPath = section.ClientCertPath;
  conf.ClientKeyPath = section.ClientKeyPath;
  prometheus::DropMissingFile(conf.CAPath);
  prometheus::DropMissingFile(conf.ClientCertPath);
  prometheus::DropMissingFile(conf.ClientKeyPath);
  conf.Insecure = section.Insecure;
  // Half the scrape interval: with an interval of 30 seconds a request gives up after 15. A silent
  // endpoint thus delays the run by a bounded time before the next one is tried.
  conf.DefaultTimeout = section.Interval / 2;
  conf.Headers.Set("User-Agent", userAgent);
  conf.Headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  conf.Headers.Set("Accept-Encoding", "gzip");
  if (!section.TokenPath.empty()) {
    core::Result<std::string> token = prometheus::ReadBearerToken(section.TokenPath);
    // An unreadable token does not fail the check. The request goes out without an Authorization
    // header, and the endpoint's answer decides.
    if (!token.ok()) {
      core::log::Debug().Printf("failed to read token from {}. {}", section.TokenPath, token.error());
    } else {
      conf.Headers.Set("Authorization", "Bearer " + *token);
    }
  }
  return core::http::NewClient(conf);
}

// A host that names no address of its own ("http://:9100/metrics", or the unspecified 0.0.0.0 and ::)
// stands for this host, reached at each of its addresses in turn.
bool NamesThisHost(const URL& url) {
  // The comparison with "::" is made without brackets, so it relies on Hostname() returning an
  // IPv6 host without them.
  const std::string host = url.Hostname();
  return host.empty() || host == "0.0.0.0" || host == "::";
}

// The samples of one scrape of `url`; an error when no body came.
core::Result<int64_t> Scrape(core::http::Client& client, const URL& url, const Configuration_Prometheus& section) {
  // Log lines below use this form and never the URL itself, which may carry a user name and
  // password. The request still gets the full URL.
  const std::string shown = url.StringWithoutUser();
  core::log::Debug().Printf("trying {}", shown);
  core::http::ClientRequest request;
  request.Method = "GET";
  request.Url = url;
  core::Result<std::unique_ptr<core::http::ClientResponse>> response = client.Do(request);
  if (!response.ok()) {
    core::log::Debug().Printf("failed to get {}. {}", shown, response.error());
    return response.error();
  }
  // There are two ways to have no body, an error and a null reader. Both must be ruled out before
  // the reader is dereferenced for the parser.
  core::Result<core::http::Reader*> body = (*response)->BodyReader();
  if (!body.ok() || *body == nullptr) {
    const core::Error err = body.ok() ? core::Error("no body") : body.error();
    core::log::Debug().Printf("failed to get body {}. {}", shown, err);
    (void)(*response)->Close();  // the missing body is what the check reports
    return err;
  }
  // The parser reads from the response's own body, so the response has to stay open until the loop
  // is done. The section's size limits bound how much an endpoint can make the check read.
  std::unique_ptr<prometheus::parser> parser = prometheus::NewParser(
      **body, prometheus::ParserLimits::WithDefaults(section.MaxBodySize.bytes(), section.MaxLineSize.bytes()));
  int64_t count = 0;
  prometheus::Metric metric;
  // Ends at the end of the body or at the first parse error, and both keep the count so far: three
  // good samples followed by a broken line return 3, not an error.
  while (true) {
    core::Result<bool> more = parser->Next(metric);
    if (!more.ok()) {
      // What was read before the break still shows that the endpoint serves metrics.
      core::log::Debug().Printf("{} - failed to read metric: {}", shown, more.error());
      break;
    }
    if (!*more) break;
    count++;
    // The level is tested first so that the metric is not turned into text for every sample when
    // tracing is off.
    if (core::log::TraceEnabled()) core::log::Trace().Printf("{} - {}", shown, metric.String());
  }
  (void)(*response)->Close();  // the body is read; nothing of the connection matters any more
  return count;
}

}  // namespace

void verifyReport::verifyPrometheusURL() {
  if (conf_.InputPrometheus.empty()) return;
  section("Prometheus input");
  for (const auto& [name, p] : conf_.InputPrometheus) {
    const std::string check = fmt::format("input({})", name);
    core::Result<std::shared_ptr<core::http::Client>> client = NewScrapeClient(p, settings_.userAgent);
    // Only this section is given up. The loop goes on, so every configured section gets its own
    // result.
    if (!client.ok()) {
      failed(check);
      detail(fmt::format("err = {}", client.error()));
      continue;
    }

    std::vector<std::string> texts;
    // The single endpoint comes before the listed ones, which is also the order of the attempts.
    // Formatting through the environment happens before parsing.
    if (!p.Endpoint.empty()) texts.push_back(core::env::Format(p.Endpoint));
    for (const auto& [key, endpoint] : p.Endpoints) texts.push_back(core::env::Format(endpoint));

    std::vector<URL> urls;
    bool dynamic = false;
    for (const std::string& text : texts) {
      core::Result<URL> url = URL::Parse(text);
      if (!url.ok()) {
        // A text that does not parse is dropped from the attempts but stays in `texts`, so it is
        // still listed if the section fails.
        core::log::Debug().Printf("failed to parse {}. {}", ShownURL(text),
                                  prometheus::LoggableParseError(text, url.error()));
        continue;
      }
      // Services and endpoints objects are resolved by the running daemon through the Kubernetes API.
      if (url->Scheme != "http" && url->Scheme != "https") {
        // One such endpoint settles the whole section: URLs already collected from it are not
        // scraped, and the result is "N/A", which does not count as a failure.
        dynamic = true;
        break;
      }
      core::log::Debug().Printf("eUrl = {}", url->StringWithoutUser());
      if (!NamesThisHost(*url)) {
        urls.push_back(std::move(*url));
        continue;
      }
      // The lister comes from the settings, so a caller can supply fixed addresses in place of
      // those of the host.
      core::Result<std::vector<std::string>> addresses = settings_.addresses();
      if (!addresses.ok()) {
        core::log::Debug().Printf("failed to get all ip addresses. {}", addresses.error());
        continue;
      }
      const std::string port = url->Port();
      for (const std::string& address : *addresses) {
        URL copy = *url;
        copy.Host = port.empty() ? address : address + ":" + port;
        urls.push_back(std::move(copy));
      }
    }
    if (dynamic) {
      result('-', check, "N/A");
      detail("cannot verify dynamic configurations");
      continue;
    }

    // Empty means that no endpoint answered. An answer without samples is a count of 0, which
    // still passes and is shown as "0 metrics".
    std::optional<int64_t> count;
    // Stops at the first endpoint that answers, so the count in the report is that of one endpoint
    // and not a sum.
    for (const URL& url : urls) {
      core::Result<int64_t> samples = Scrape(**client, url, p);
      if (samples.ok()) {
        count = *samples;
        break;
      }
    }
    if (count) {
      ok(check);
      detail(fmt::format("{} metrics", *count));
      continue;
    }
    // Lists the endpoints as configured rather than the expanded addresses, so the reader can find
    // them in the configuration. ShownURL is applied because these texts may hold user
    // information.
    std::vector<std::string> shown;
    shown.reserve(texts.size());
    for (const std::string& text : texts) shown.push_back(ShownURL(text));
    failed(check);
    detail(fmt::format("failed to load metrics from specified endpoints [{}]", fmt::join(shown, " ")));
  }
}

}  // namespace fernwick::cmd::verify

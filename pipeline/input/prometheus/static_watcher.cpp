#include "pipeline/input/prometheus/static_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "core/http/header.h"
#include "core/http/url.h"
#include "pipeline/input/prometheus/input.h"

namespace fernwick::pipeline::input::prometheus {
namespace {

using core::http::URL;

// The whole file, as it is.
core::Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Error::FromErrno("open " + path, errno);
  std::string content;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return core::Error::FromErrno("read " + path, err);
    }
    if (n == 0) break;
    content.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

void DropMissingFile(std::string& path) {
  if (path.empty()) return;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    core::log::Warn().Printf("file does not exist {}. ignoring", path);
    path.clear();
  }
}

staticWatcher::staticWatcher(Settings settings, std::shared_ptr<core::http::Client> tokenClient,
                             std::shared_ptr<core::http::Client> plainClient, const EventFields& fields,
                             std::shared_ptr<kube::client::ListClient> kubeClient, PipelineBuilder builder,
                             AddressLister addresses, core::Clock& clock)
    : settings_(std::move(settings)),
      log_(core::log::WithPrefix(settings_.name + " - ")),
      tokenClient_(std::move(tokenClient)),
      plainClient_(std::move(plainClient)),
      fields_(std::make_shared<const EventFields>(fields.Clone())),
      kubeClient_(std::move(kubeClient)),
      builder_(std::move(builder)),
      addresses_(std::move(addresses)),
      clock_(clock) {}

staticWatcher::~staticWatcher() { (void)Close(); }  // nothing to report at this point

void staticWatcher::Start() {
  monitor_ = core::Task("prom-" + settings_.name, [this] { monitor(); });
}

core::Error staticWatcher::Close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  log_.Debug().Printf("received closing request");
  closingCh_.Close();
  log_.Debug().Printf("waiting till watcher be closed");
  if (monitor_.joinable()) monitor_.Join();
  log_.Debug().Printf("closed");
  return {};
}

void staticWatcher::monitor() {
  log_.Debug().Printf("started monitoring");
  const core::Duration interval = settings_.interval;
  // Ticks fall on a fixed grid; those that fall due during a pass amount to one more pass at once.
  core::Time next = clock_.Now() + interval;
  for (int64_t number = 1;; number++) {
    pass(number);
    targets_.store(pipelines_.size(), std::memory_order_release);
    passes_.fetch_add(1, std::memory_order_acq_rel);
    log_.Debug().Printf("waiting for timer");
    const core::Time now = clock_.Now();
    if (next <= now) {
      next += ((now - next) / interval + 1) * interval;
      if (closingCh_.closed()) break;
      continue;
    }
    if (closingCh_.WaitUntil(next, clock_)) break;
    next += interval;
  }
  closeAll();
}

void staticWatcher::pass(int64_t number) {
  if (!resolver_) {
    log_.Debug().Printf("trying to get url resolver");
    resolver_ = getUrlResolver();
    if (!resolver_) return;
  }
  for (const prometheusUrl& target : resolver_->resolve()) {
    if (auto it = pipelines_.find(target.url); it != pipelines_.end()) {
      it->second.updated = number;
      continue;
    }
    startPipeline(target, number);
  }
  for (auto it = pipelines_.begin(); it != pipelines_.end();) {
    if (it->second.updated == number) {
      ++it;
      continue;
    }
    log_.Debug().Printf("cleaning prometheus input {}", core::http::LoggableURL(it->first));
    if (core::Error err = it->second.p->Close(); !err.ok()) log_.Warn().Printf("failed to close pipeline. {}", err);
    it = pipelines_.erase(it);
  }
}

void staticWatcher::startPipeline(const prometheusUrl& target, int64_t number) {
  log_.Debug().Printf("creating new prometheus input for {}", core::http::LoggableURL(target.url));
  core::Result<URL> url = URL::Parse(target.url);
  if (!url.ok()) {
    log_.Warn().Printf("failed to construct URL {}. {}", core::http::LoggableURL(target.url),
                       LoggableParseError(target.url, url.error()));
    return;
  }
  const std::string shown = url->StringWithoutUser();
  EventAnnotations annotations = settings_.annotations;
  if (annotations.Source.empty()) annotations.Source = shown;
  if (!target.host.empty()) annotations.Host = target.host;
  std::shared_ptr<Input> input = NewPrometheusInput(clientFor(target), std::move(*url), std::move(annotations),
                                                    settings_.interval, *fields_, settings_.withHelp,
                                                    settings_.limits, clock_);
  core::Result<std::unique_ptr<Pipeline>> pipeline =
      builder_.SetInput(std::move(input)).Rename("prometheus-" + shown).Build();
  if (!pipeline.ok()) {
    log_.Warn().Printf("failed to construct pipeline. {}", pipeline.error());
    return;
  }
  pipelines_[target.url] = entry{number, std::move(*pipeline)};
}

void staticWatcher::closeAll() {
  log_.Debug().Printf("closing all inputs");
  std::vector<core::Task> closing;
  closing.reserve(pipelines_.size());
  for (auto& [url, e] : pipelines_) {
    Pipeline* p = e.p.get();
    closing.emplace_back("prom-close", [this, p] {
      if (core::Error err = p->Close(); !err.ok()) log_.Warn().Printf("failed to close pipeline. {}", err);
    });
  }
  log_.Debug().Printf("waiting all inputs to close");
  for (core::Task& t : closing) t.Join();
  pipelines_.clear();
  targets_.store(0, std::memory_order_release);
  log_.Debug().Printf("closed all inputs");
}

std::unique_ptr<urlResolver> staticWatcher::getUrlResolver() {
  for (const std::string& text : settings_.urls) {
    core::Result<std::unique_ptr<urlResolver>> resolver = createURLResolver(text);
    if (!resolver.ok()) {
      log_.Warn().Printf("cannot use {} as a prometheus source. {}", core::http::LoggableURL(text),
                         resolver.error());
      continue;
    }
    for (const prometheusUrl& target : (*resolver)->resolve()) {
      if (verifyUrl(target)) return std::move(*resolver);
    }
  }
  return nullptr;
}

core::Result<std::unique_ptr<urlResolver>> staticWatcher::createURLResolver(const std::string& text) {
  core::Result<URL> url = URL::Parse(text);
  if (!url.ok()) return core::Error(LoggableParseError(text, url.error()), core::ErrorKind::kInvalid);
  const std::string& scheme = url->Scheme;
  const bool service = scheme == "service-http" || scheme == "service-https";
  const bool endpoint = scheme == "endpoint-http" || scheme == "endpoint-https";
  if (service || endpoint) {
    if (!kubeClient_) {
      return core::Error("cannot use service-http discovery when Kubernetes client is not configured",
                         core::ErrorKind::kInvalid);
    }
    const std::string protocol = scheme.ends_with("https") ? "https" : "http";
    if (service) {
      return std::unique_ptr<urlResolver>(
          std::make_unique<urlResolverService>(kubeClient_, url->Hostname(), protocol, url->EscapedPath()));
    }
    std::string name = url->Hostname();
    std::string port = url->Port();
    return std::unique_ptr<urlResolver>(std::make_unique<urlResolverEndpoint>(
        kubeClient_, protocol, std::move(name), std::move(port), std::move(*url)));
  }

  std::string chosen = text;
  if (url->Hostname().empty()) {
    log_.Debug().Printf("hostname is empty, auto-discovering local IP addresses");
    core::Result<std::vector<std::string>> addresses = addresses_();
    if (!addresses.ok()) {
      log_.Debug().Printf("failed to get list of ip addresses. {}", addresses.error());
    } else {
      for (const std::string& address : *addresses) {
        URL candidate = *url;
        candidate.Host = address + ":" + url->Port();
        log_.Debug().Printf("trying {}", candidate.StringWithoutUser());
        std::string candidateText = candidate.String();
        if (verifyUrl(prometheusUrl{candidateText, "", true})) {
          chosen = std::move(candidateText);
          break;
        }
      }
    }
  }
  return std::unique_ptr<urlResolver>(std::make_unique<staticURLResolver>(std::move(chosen)));
}

bool staticWatcher::verifyUrl(const prometheusUrl& target) {
  const std::string shown = core::http::LoggableURL(target.url);
  core::Result<URL> url = URL::Parse(target.url);
  if (!url.ok()) {
    log_.Debug().Printf("cannot use {} as prometheus source. failed to construct URL. {}", shown,
                        LoggableParseError(target.url, url.error()));
    return false;
  }
  core::http::ClientRequest request;
  request.Url = std::move(*url);
  core::Result<std::unique_ptr<core::http::ClientResponse>> response = clientFor(target)->Do(request);
  if (!response.ok()) {
    log_.Debug().Printf("cannot use {} as prometheus source. failed to execute request. {}", shown,
                        response.error());
    return false;
  }
  bool ok = true;
  if (core::Error err = (*response)->BodyDiscard(); !err.ok()) {
    log_.Debug().Printf("cannot use {} as prometheus source. failed to discard body of response. {}", shown, err);
    ok = false;
  }
  if (core::Error err = (*response)->Close(); !err.ok()) {
    log_.Debug().Printf("cannot use {} as prometheus source. failed to close response. {}", shown, err);
    ok = false;
  }
  return ok;
}

const std::shared_ptr<core::http::Client>& staticWatcher::clientFor(const prometheusUrl& target) const {
  if (target.configuredHost || target.url.starts_with("https://")) return tokenClient_;
  return plainClient_;
}

core::Result<std::string> ReadBearerToken(const std::string& path) {
  FW_ASSIGN_OR_RETURN(std::string token, ReadWholeFile(path));
  token.resize(core::http::TrimTrailingLineBreaks(token).size());
  return token;
}

core::Result<std::shared_ptr<staticWatcher>> NewStaticWatcher(
    std::string name, const std::string& tokenPath, std::string caPath, std::string clientCertPath,
    std::string clientKeyPath, bool insecure, core::Duration timeout, const std::string& userAgent,
    std::vector<std::string> urls, EventAnnotations annotations, core::Duration interval,
    const EventFields& fields, bool includeHelp, std::shared_ptr<kube::client::ListClient> kubeClient,
    PipelineBuilder builder, ParserLimits limits, core::Clock& clock, AddressLister addresses) {
  if (interval <= core::Duration::zero()) {
    return core::Errorf(core::ErrorKind::kInvalid, "interval of {} must be positive", name);
  }
  if (annotations.Type.empty()) annotations.Type = "prometheus";

  core::http::ClientConfiguration conf;
  conf.Headers.Set("User-Agent", userAgent);
  conf.Headers.Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  conf.Headers.Set("Accept-Encoding", "gzip");
  std::optional<std::string> token;
  if (!tokenPath.empty()) {
    core::Result<std::string> content = ReadBearerToken(tokenPath);
    if (content.ok()) {
      token = "Bearer " + *content;
    } else {
      core::log::Warn().Printf("failed to read token from {}. {}", tokenPath, content.error());
    }
  }
  DropMissingFile(caPath);
  DropMissingFile(clientCertPath);
  DropMissingFile(clientKeyPath);
  conf.CAPath = std::move(caPath);
  conf.Insecure = insecure;
  conf.ClientCertPath = std::move(clientCertPath);
  conf.ClientKeyPath = std::move(clientKeyPath);
  conf.DefaultTimeout = timeout;

  FW_ASSIGN_OR_RETURN(std::shared_ptr<core::http::Client> plain, core::http::NewClient(conf, clock));
  std::shared_ptr<core::http::Client> withToken = plain;
  if (token) {
    conf.Headers.Set("Authorization", *token);
    FW_ASSIGN_OR_RETURN(withToken, core::http::NewClient(conf, clock));
  }

  staticWatcher::Settings settings{std::move(name), std::move(urls), std::move(annotations), interval,
                                   includeHelp,     limits};
  auto watcher = std::make_shared<staticWatcher>(std::move(settings), std::move(withToken), std::move(plain),
                                                 fields, std::move(kubeClient), std::move(builder),
                                                 std::move(addresses), clock);
  watcher->Start();
  return watcher;
}

}  // namespace fernwick::pipeline::input::prometheus

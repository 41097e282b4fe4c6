/*
 * Sends HTTP requests with retries, status checks and failover among several URLs. Building a
 * client turns its configuration into transport settings and picks the first URL. Each attempt of
 * a request then merges the caller's and the client's settings into an Exchange, hands it to the
 * transport, and turns an unwanted status into an error. A failure moves the URL shared under the
 * client's lock, so the next attempt, and requests from other tasks, go to the new one. The body's
 * position is noted before the first attempt, because every retry rewinds to it.
 */
#include "core/http/client.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "core/contract/contract.h"
#include "core/duration.h"
#include "core/filepath/filepath.h"
#include "core/http/transport.h"
#include "core/log/log.h"
#include "core/mutex.h"
#include "core/quote.h"
#include "core/strconv.h"

namespace fernwick::core::http {
namespace {

constexpr Duration kDefaultTimeout = std::chrono::seconds(30);
constexpr Duration kMinRetrySpacing = std::chrono::milliseconds(100);
constexpr int kDefaultMaxIdleConns = 10;
constexpr int kDefaultMaxIdleConnsPerHost = 2;

// The process-wide ordinary generator that random URL choices draw from.
int RandomIndex(int n) {
  // The generator is shared by all clients and is not thread-safe, hence the lock. The
  // distribution includes both ends, so n must be at least 1 and the result lies in 0 to n - 1.
  static Mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  MutexLock lock(mu);
  return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::FromErrno(fmt::format("open {}", path), errno);
  std::ostringstream data;
  data << in.rdbuf();
  // An empty file is no error and gives an empty string: copying nothing sets the fail bit on
  // `data`, which is not looked at, and not the bad bit on `in`.
  if (in.bad()) return Error::FromErrno(fmt::format("read {}", path), errno);
  return data.str();
}

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioDeleter>;

// Counts up to the first block that does not parse as a certificate, or the end. The BIO reads
// `pem` in place without copying it, so the string must outlive it.
int CountCertificates(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    count++;
  }
  return count;
}

// Reads a certificate and its key and checks that they belong together.
Result<std::pair<std::string, std::string>> LoadKeyPair(const std::string& cert_path,
                                                        const std::string& key_path) {
  FW_ASSIGN_OR_RETURN(std::string cert_pem, ReadFile(cert_path));
  FW_ASSIGN_OR_RETURN(std::string key_pem, ReadFile(key_path));
  Bio cert_bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  // Only the first certificate is parsed and matched with the key, but the whole text is returned,
  // so intermediate certificates that follow it in the file are kept.
  X509* cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr)
    return Error("tls: failed to find any PEM data in certificate input", ErrorKind::kInvalid);
  Bio key_bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    X509_free(cert);
    return Error("tls: failed to find any PEM data in key input", ErrorKind::kInvalid);
  }
  bool match = X509_check_private_key(cert, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  if (!match) return Error("tls: private key does not match public key", ErrorKind::kInvalid);
  return std::make_pair(std::move(cert_pem), std::move(key_pem));
}

bool ValidMethod(std::string_view method) {
  return ValidHeaderFieldName(method);  // a method is a token, as a header name is
}

// The request as the trace level shows it, one log line each: request line, the caller's headers, a blank
// line and the body (its own line breaks escaped, as every value's are); nothing when the body cannot be
// read and rewound.
std::optional<std::vector<std::string>> DumpRequest(const std::string& method, const URL& url,
                                                    const Header& headers, ReadSeeker* body, int64_t body_start) {
  std::vector<std::string> dump;
  dump.push_back(fmt::format("{} {} HTTP/1.1", method, url.RequestURI()));
  dump.push_back(fmt::format("Host: {}", url.Host));
  for (const auto& [name, values] : headers) {
    for (const std::string& value : values) dump.push_back(fmt::format("{}: {}", name, value));
  }
  dump.emplace_back();
  if (body != nullptr) {
    Result<std::string> text = ReadAll(*body);
    // Rewind before looking at either result, so that the body is back at its start even when
    // reading it failed.
    Result<int64_t> back = body->Seek(body_start, ReadSeeker::kSet);
    if (!text.ok() || !back.ok()) return std::nullopt;
    dump.push_back(std::move(*text));
  }
  return dump;
}

// Where the body starts, so that retries and redirects can send it again.
int64_t BodyStart(const ClientRequest& req) {
  if (req.Body == nullptr) return 0;
  Result<int64_t> pos = req.Body->Seek(0, ReadSeeker::kCurrent);
  // An unknown position matters only if the body may have to be sent again, so without retries it
  // goes unreported. The start is then taken as 0.
  if (!pos.ok() && req.Retry > 0) log::Warn().Printf("failed to get current body position. {}", pos.error());
  return pos.value_or(0);
}

void TraceRequest(const Exchange& ex) {
  std::optional<std::vector<std::string>> dump =
      DumpRequest(ex.method, ex.url, ex.headers, ex.body, ex.body_start);
  // A body that cannot be dumped costs only the trace; the request itself goes on.
  if (!dump) {
    log::Warn().Printf("failed to dump request. {}", "body cannot be read again");
    return;
  }
  for (const std::string& line : *dump) log::Trace().Printf("{}", line);
}

// What no request may carry out: a header value with CR or LF would end the field and smuggle others in,
// so it is refused before anything is sent; and only http and https go out.
Error CheckExchange(const Exchange& ex) {
  FW_RETURN_IF_ERROR(CheckHeader(ex.headers));
  // This value travels outside `ex.headers`, so CheckHeader has not seen it.
  if (!ValidHeaderFieldValue(ex.proxy_authorization)) {
    return Error("invalid header field value for \"Proxy-Authorization\"", ErrorKind::kInvalid);
  }
  // Also catches an empty scheme, left when a relative request URL meets a client without a URL. A
  // "unix" scheme has become "http" in ResolveURL by now.
  if (ex.url.Scheme != "http" && ex.url.Scheme != "https") {
    return Errorf(ErrorKind::kInvalid, "{}: unsupported protocol scheme {}", RequestOp(ex.method, ex.url),
                  Quote(ex.url.Scheme));
  }
  return Error();
}

// The error of an answer outside 2xx, with (the start of) its body; the response is closed.
Error StatusError(ClientResponse& resp) {
  // Needs a live response: a cached one has a null Raw().
  const RawResponse& head = *resp.Raw();
  std::string body;
  std::string message;
  Result<Reader*> reader = resp.BodyReader();
  Result<std::string> text =
      reader.ok() ? ReadAtMost(**reader, kMaxErrorBody) : Result<std::string>(reader.error());
  if (text.ok()) {
    body = std::move(*text);
    message = fmt::format("request failed (status = {}). response:\n{}", head.Status, body);
  } else {
    // The status matters more than the body, so a failed read shortens the message but still gives
    // an error with the status code.
    log::Debug().Printf("failed to read body of non 2xx response. {}", text.error());
    message = fmt::format("request failed (status = {})", head.Status);
  }
  if (Error err = resp.Close(); !err.ok()) log::Debug().Printf("failed to close the body. {}", err);
  return Error::Http(std::move(message), head.StatusCode, std::move(body));
}

}  // namespace

std::string BasicAuthorization(std::string_view credentials) {
  std::string out = "Basic ";
  size_t start = out.size();
  // Base64 turns each started group of 3 bytes into 4 characters: 13 bytes of credentials make (13
  // + 2) / 3 = 5 groups, so 20 characters. The encoder also writes a NUL after them, which falls
  // on the string's own terminator.
  out.resize(start + 4 * ((credentials.size() + 2) / 3));
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                          reinterpret_cast<const unsigned char*>(credentials.data()),
                          static_cast<int>(credentials.size()));
  out.resize(start + static_cast<size_t>(n));
  return out;
}

// A relative request URL keeps its own path, and its own host if it has one; the client's path is
// used only when the request has no URL at all.
std::optional<URL> ResolveURL(const std::optional<URL>& request, const std::optional<URL>& current) {
  std::optional<URL> result;
  if (!request) {
    result = current;
  } else if (!request->Scheme.empty()) {
    result = request;
  } else {
    result = request;
    if (current) {
      if (!current->Scheme.empty()) result->Scheme = current->Scheme;
      if (result->Host.empty()) result->Host = current->Host;
    }
  }
  // Done after the merge, so that a relative request that has just taken the "unix" scheme from
  // the client is rewritten too. The socket's path is not lost by this: Build has already put it
  // in the transport settings.
  if (result && result->Scheme == "unix") {
    result->Scheme = "http";
    result->Host = "socket";
  }
  return result;
}

// Do may run in many tasks at once: what belongs to one request stays in local variables, and the
// settings that change are guarded by `mu_`. No lock is held while the transport works, so a slow
// server does not block other requests. The clock is held by reference and must outlive the
// client.
class ClientImpl final : public Client {
 public:
  ClientImpl(ClientConfiguration conf, std::unique_ptr<Transport> transport, Clock& clock)
      : stop_(conf.Stop), conf_(std::move(conf)), transport_(std::move(transport)), clock_(clock) {}

  static Result<std::shared_ptr<Client>> Build(const ClientConfiguration& configuration, Clock& clock);

  ClientConfiguration Configuration() const override {
    ReaderLock lock(mu_);
    return conf_;
  }

  Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& req) override;

 private:
  // Rewinds the body and keeps retries apart; false when the body cannot be sent again.
  bool PrepareRetry(const ClientRequest& req, int attempt, int64_t body_start, Duration last_sent);
  // The request as the transport sends it: URL, method, body, and the caller's and the client's headers.
  Result<Exchange> BuildExchange(const ClientRequest& req, int64_t body_start,
                                 std::shared_ptr<Canceler> cancel) const;
  void AddClientHeaders(Exchange& ex) const;
  void OnFailure();
  void SleepFor(Duration d);

  // Must stay declared before `conf_`: members are initialized in this order, and the constructor
  // copies Stop out of `conf` before moving `conf` away.
  const std::shared_ptr<Canceler> stop_;  // conf_.Stop, which never changes
  mutable SharedMutex mu_;                // guards the URL in use, its position and the selection rule
  ClientConfiguration conf_ FW_GUARDED_BY(mu_);
  std::unique_ptr<Transport> transport_;
  Clock& clock_;
};

Result<std::shared_ptr<Client>> ClientImpl::Build(const ClientConfiguration& configuration, Clock& clock) {
  // A copy, since the selection rule, the position and the URL in use are filled in below.
  ClientConfiguration conf = configuration;
  TransportSettings settings;

  // TLS trust.
  settings.insecure = conf.Insecure;
  if (!conf.CAPath.empty()) {
    FW_ASSIGN_OR_RETURN(std::string pem, ReadFile(conf.CAPath));
    // Only a warning: the transport still gets the file's contents and does not fall back to an
    // unset CA.
    if (CountCertificates(pem) == 0) log::Warn().Printf("no certificates found in {}", conf.CAPath);
    settings.ca_pem = std::move(pem);
  }
  settings.ca_name = conf.CAName;

  // Pool.
  settings.max_idle = conf.MaxIdleConns == 0 ? kDefaultMaxIdleConns : conf.MaxIdleConns;
  settings.max_idle_per_host =
      conf.MaxIdleConnsPerHost == 0 ? kDefaultMaxIdleConnsPerHost : conf.MaxIdleConnsPerHost;

  // Client certificate.
  if (!conf.ClientCertPath.empty() && !conf.ClientKeyPath.empty()) {
    Result<std::pair<std::string, std::string>> pair = LoadKeyPair(conf.ClientCertPath, conf.ClientKeyPath);
    if (!pair.ok()) {
      log::Warn().Printf("cannot read client cert from cert={}, key={}. {}", conf.ClientCertPath,
                         conf.ClientKeyPath, pair.error());
    } else {
      settings.client_cert_pem = std::move(pair->first);
      settings.client_key_pem = std::move(pair->second);
    }
  }

  // URL list.
  if (!conf.Urls.empty()) {
    // Configuration() of a client with several URLs returns both fields set, so its Url must be
    // cleared before the copy can build another client.
    if (conf.Url) return Error("cannot specify multiple urls selection when original url is specified");
    int n = static_cast<int>(conf.Urls.size());
    int index = conf.urlIndex_;
    // A copied configuration brings its last position along; one that no longer fits the list
    // starts again at 0.
    if (index < 0 || index >= n) index = 0;
    // With a single URL the selection rule is neither filled in nor checked.
    if (n >= 2) {
      if (conf.UrlSelection.empty()) conf.UrlSelection = "round-robin";
      if (conf.UrlSelection == "random" || conf.UrlSelection == "random-with-round-robin") {
        index = RandomIndex(n);
      } else if (conf.UrlSelection != "round-robin") {
        contract::Violated("unexpected url selection", contract::SourceLocation::Current());
      }
    }
    conf.urlIndex_ = index;
    conf.Url = conf.Urls[static_cast<size_t>(index)];
    log::Debug().Printf("using {}", conf.Url->StringWithoutUser());
  }

  // Timeouts.
  settings.timeout = conf.DefaultTimeout == Duration::zero() ? kDefaultTimeout : conf.DefaultTimeout;
  if (conf.DefaultIdleConnTimeout > Duration::zero()) settings.idle_timeout = conf.DefaultIdleConnTimeout;
  // Used only to derive the keep-alive period; an unset idle limit stays unset in the settings.
  // With all defaults it is 2 * 30 s = 60 s, which gives a keep-alive of 20 * 60 s = 20 minutes.
  Duration idle =
      conf.DefaultIdleConnTimeout > Duration::zero() ? conf.DefaultIdleConnTimeout : 2 * settings.timeout;
  settings.keep_alive = conf.KeepAlive > Duration::zero() ? conf.KeepAlive : 20 * idle;

  // Unix socket: every connection dials it, whatever the request names.
  if (conf.Url && conf.Url->Scheme == "unix") {
    // With three slashes the host is empty and the path is the whole socket path. With two, the
    // first element parses as the host, so both parts are joined.
    settings.unix_socket = filepath::Join(conf.Url->Hostname(), conf.Url->Path);
  }

  // Proxy.
  if (!conf.ProxyURL.empty()) {
    Result<URL> proxy = URL::Parse(conf.ProxyURL);
    if (!proxy.ok()) {
      log::Debug().Printf("Failed to construct Proxy from url {}", LoggableURL(conf.ProxyURL));
      return proxy.error();
    }
    const std::string& scheme = proxy->Scheme;
    if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
      return Errorf(ErrorKind::kInvalid, "unsupported proxy scheme {}", Quote(scheme));
    }
    settings.proxy = proxy->String();
  }

  settings.no_redirect = conf.NoRedirect;
  settings.same_host_redirects_only = conf.SameHostRedirectsOnly;

  FW_ASSIGN_OR_RETURN(std::unique_ptr<Transport> transport, Transport::New(std::move(settings)));
  return std::shared_ptr<Client>(std::make_shared<ClientImpl>(std::move(conf), std::move(transport), clock));
}

// Moves the client to another URL for every later request, not just the retry at hand. Round-robin
// wraps at the end: with 3 URLs, index 2 goes to (2 + 1) % 3 = 0. "random" may draw the same URL
// again, while "random-with-round-robin" is random only in Build and steps in order here. With
// fewer than two URLs there is nothing to move to.
void ClientImpl::OnFailure() {
  WriterLock lock(mu_);
  int n = static_cast<int>(conf_.Urls.size());
  if (n < 2) return;
  if (conf_.UrlSelection.empty()) conf_.UrlSelection = "round-robin";
  int index = conf_.urlIndex_;
  if (conf_.UrlSelection == "random") {
    index = RandomIndex(n);
  } else if (conf_.UrlSelection == "round-robin" || conf_.UrlSelection == "random-with-round-robin") {
    index = (index + 1) % n;
  } else {
    contract::Violated("unexpected url selection", contract::SourceLocation::Current());
  }
  conf_.urlIndex_ = index;
  conf_.Url = conf_.Urls[static_cast<size_t>(index)];
  log::Debug().Printf("using {}", conf_.Url->StringWithoutUser());
}

// Nothing notifies the condition variable and the predicate stays false, so only the time limit
// ends the wait. Going through `clock_` lets a clock moved by hand end it as well.
void ClientImpl::SleepFor(Duration d) {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(mu);
  clock_.WaitFor(lock, cv, d, [] { return false; });
}

bool ClientImpl::PrepareRetry(const ClientRequest& req, int attempt, int64_t body_start, Duration last_sent) {
  log::Debug().Printf("retrying {} of {}", attempt, req.Retry);
  if (req.Body != nullptr) {
    // Back to where the caller handed the body over, which need not be offset 0 if part of it had
    // been read before.
    Result<int64_t> pos = req.Body->Seek(body_start, ReadSeeker::kSet);
    if (!pos.ok()) {
      log::Warn().Printf("failed to get seek body position. retry is not possible. {}", pos.error());
      return false;
    }
  }
  // Measured from the start of the last send, not from its failure: an attempt that failed after
  // 30 ms waits another 70 ms, and one that took 100 ms or more does not wait.
  Duration since = clock_.Monotonic() - last_sent;
  if (since < kMinRetrySpacing) {
    log::Debug().Printf("sleeping for {} before retry", FormatDuration(kMinRetrySpacing - since));
    SleepFor(kMinRetrySpacing - since);
  }
  return true;
}

// Called anew for each attempt, because OnFailure may have changed the URL since the last one.
Result<Exchange> ClientImpl::BuildExchange(const ClientRequest& req, int64_t body_start,
                                           std::shared_ptr<Canceler> cancel) const {
  Exchange ex;
  {
    // Held just for resolving the URL: AddClientHeaders below takes `mu_` again, so the lock must
    // be released before that call.
    ReaderLock lock(mu_);
    std::optional<URL> url = ResolveURL(req.Url, conf_.Url);
    if (!url) return Error("url is not set");
    ex.url = std::move(*url);
  }
  ex.method = !req.Method.empty() ? req.Method : req.Body != nullptr ? "POST" : "GET";
  if (!ValidMethod(ex.method))
    return Errorf(ErrorKind::kInvalid, "net/http: invalid method {}", Quote(ex.method));
  ex.body = req.Body;
  ex.body_start = body_start;
  ex.timeout = req.Timeout;
  ex.cancel = std::move(cancel);
  // The header is read as a length only when there is a body; a value that is not an integer fails
  // the request before anything is sent.
  if (req.Body != nullptr && req.Headers.Has("Content-Length")) {
    FW_ASSIGN_OR_RETURN(ex.content_length, ParseInt(req.Headers.Get("Content-Length")));
  }
  for (const auto& [name, values] : req.Headers) {
    if (name == "Content-Length" || values.empty()) continue;  // the transport writes the framing
    ex.headers.Set(name, values.front());
  }
  // Runs before AddClientHeaders, so the trace shows the caller's headers and leaves out the
  // client's configured ones and its configured proxy credentials.
  if (log::getInstance().TraceEnabled()) TraceRequest(ex);
  AddClientHeaders(ex);
  // Checked after the client's headers are in, so a choice made by either the caller or the
  // configuration stands. The flag records that gzip was asked for here and not by them.
  if (ex.method != "HEAD" && !ex.headers.Has("Accept-Encoding")) {
    ex.headers.Set("Accept-Encoding", "gzip");
    ex.transparent_gzip = true;
  }
  // Comes last, so that the headers added from the configuration are checked as well as the
  // caller's.
  FW_RETURN_IF_ERROR(CheckExchange(ex));
  return ex;
}

// The client's headers where the request lacks them, and the proxy's credentials.
void ClientImpl::AddClientHeaders(Exchange& ex) const {
  ReaderLock lock(mu_);
  for (const auto& [name, values] : conf_.Headers) {
    // A header that the request carries with an empty value counts as lacking and is replaced by
    // the client's.
    if (ex.headers.Get(name).empty() && !values.empty()) ex.headers.Set(name, values.front());
  }
  // The proxy's credentials travel to the proxy alone, never in the header of the request that the
  // destination reads.
  std::string own = std::string(ex.headers.Get("Proxy-Authorization"));
  ex.headers.Del("Proxy-Authorization");
  // Headers have been merged by now, so a value from the request comes first, then one from the
  // configured headers, and ProxyBasicAuthorization only when both are absent.
  if (!own.empty()) {
    ex.proxy_authorization = std::move(own);
  } else if (!conf_.ProxyBasicAuthorization.empty()) {
    ex.proxy_authorization = BasicAuthorization(conf_.ProxyBasicAuthorization);
  }
}

Result<std::unique_ptr<ClientResponse>> ClientImpl::Do(const ClientRequest& req) {
  // Which socket to dial is fixed when the client is built, so a single request cannot choose
  // another.
  if (req.Url && req.Url->Scheme == "unix") return Error("cannot change url to unix socket for one request");
  const int64_t body_start = BodyStart(req);
  // Null when neither canceler is set. It is kept for all attempts, so one Cancel ends the attempt
  // under way and the retries after it.
  const std::shared_ptr<Canceler> cancel = Canceler::Either(req.Cancel, stop_);

  Error last;
  Duration last_sent{};
  // Retry counts the extra attempts: with 2, up to 3 are made.
  for (int attempt = 0; attempt <= req.Retry; attempt++) {
    if (cancel && cancel->canceled()) return CanceledError("request");
    // The body cannot be sent again, so the caller gets the failure of the attempt before, not the
    // rewind error.
    if (attempt > 0 && !PrepareRetry(req, attempt, body_start, last_sent)) return last;
    // A request that cannot be built fails at once, without a retry or a change of URL, since no
    // server was involved.
    FW_ASSIGN_OR_RETURN(Exchange ex, BuildExchange(req, body_start, cancel));

    last_sent = clock_.Monotonic();
    Result<std::unique_ptr<ClientResponse>> sent = transport_->RoundTrip(std::move(ex));
    if (!sent.ok()) {
      log::Debug().Printf("request failed. {}", sent.error());
      if (sent.error().Is(ErrorKind::kCanceled)) return sent.error();  // not the server's fault
      // Done after the last attempt too, so that the next request starts at another URL.
      OnFailure();
      last = sent.error();
      continue;
    }
    std::unique_ptr<ClientResponse> resp = std::move(*sent);
    if (req.SkipCheckStatus || resp->StatusOk()) {
      // The caller gets a 5xx answer as it is, without a retry, but the server has still failed,
      // so later requests move on.
      if (req.SkipCheckStatus && resp->Raw()->StatusCode >= 500) OnFailure();
      return resp;
    }
    Error failure = StatusError(*resp);
    // The same request would likely get the same answer, so a status such as 404 goes back at once
    // and the URL stays. A 503 moves to the next URL and uses up one attempt.
    if (failure.http_status() < 500) return failure;
    OnFailure();
    last = std::move(failure);
  }
  // Attempts are used up: the error of the last one is returned, and those before it appear only
  // in the debug log or not at all.
  return last;
}

Result<std::shared_ptr<Client>> NewClient(const ClientConfiguration& configuration, Clock& clock) {
  return ClientImpl::Build(configuration, clock);
}

}  // namespace fernwick::core::http

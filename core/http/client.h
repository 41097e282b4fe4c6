// Client: the one outbound HTTP client of the daemon (Splunk HEC, Docker Engine, Kubernetes API, CRI-O,
// Prometheus endpoints, instance metadata).
//
//   ClientConfiguration conf;
//   conf.Url = *URL::Parse("https://hec.example:8088");
//   conf.Headers.Set("Authorization", "Splunk " + token);
//   FW_ASSIGN_OR_RETURN(std::shared_ptr<Client> client, NewClient(conf));
//
//   BytesReader body(batch);
//   ClientRequest req;
//   req.Url = *URL::Parse("/services/collector");   // scheme and host come from the client's URL
//   req.Body = &body;                                // POST, since there is a body
//   Result<std::unique_ptr<ClientResponse>> resp = client->Do(req);
//   if (!resp.ok() && IsResponseError(resp.error())) Use(resp.error().http_status(),
//   resp.error().http_body());
//   (*resp)->BodyJSON(&answer); (*resp)->Close();
//
// Streams (Docker events, Kubernetes watches) read the body as it arrives and may be stopped from another
// task:
//   FW_ASSIGN_OR_RETURN(Reader* body, (*resp)->BodyReader());
//   LineReader lines(*body);            // lines.ReadLine(&line) blocks until a line or the end arrives
//   ... in another task: resp->Cancel(); // the blocked read fails with kCanceled at once
//
// A non-2xx status comes back as an error of kind kHttpStatus (the ResponseError: http_status() and
// http_body(), the body capped at 64 KiB) unless the request sets SkipCheckStatus. Answers of 500 or more
// and transport failures move a client with several URLs to its next URL, for every later request too.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/http/canceler.h"
#include "core/http/header.h"
#include "core/http/reader.h"
#include "core/http/url.h"
#include "core/result.h"

namespace fernwick::core::http {

// The settings of one client. Zero values take the defaults noted.
struct ClientConfiguration {
  std::string CAPath;  // PEM file whose certificates become the only trusted authorities (else the system's)
  std::string CAName;  // server name expected in the server certificate, also sent as TLS server name
  bool Insecure = false;       // do not verify server certificates
  std::string ClientCertPath;  // PEM client certificate, offered when ClientKeyPath is set too
  std::string ClientKeyPath;
  std::string ProxyURL;                 // every request goes through this proxy; the environment is not read
  std::string ProxyBasicAuthorization;  // "user:password" for the proxy, sent to the proxy only
  Duration DefaultTimeout{};            // one whole exchange, body included (30 s)
  Duration DefaultIdleConnTimeout{};    // how long an idle pooled connection stays open (no limit)
  Duration KeepAlive{};                 // TCP keep-alive period (20 times the idle period)
  int MaxIdleConns = 0;                 // idle pooled connections in total (10)
  int MaxIdleConnsPerHost = 0;          // idle pooled connections per host (2)
  Header Headers;                       // added to every request that lacks them
  std::optional<URL> Url;    // base URL; with Urls, the member in use. "unix:///path" dials a socket
  std::vector<URL> Urls;     // alternative endpoints; Url must then be unset
  std::string UrlSelection;  // "round-robin" (default), "random" or "random-with-round-robin"
  bool NoRedirect = false;   // hand back redirect answers instead of following them
  bool SameHostRedirectsOnly = false;  // a redirect to another host or port fails (kHttpStatus, no body)
  // When it fires, every request of the client fails with kCanceled, as if each carried it besides its own
  // canceler: the one under way, the reading of its body, and every later one. The clients of the peers
  // the daemon waits for carry its stop, so that none of them holds up a shutdown.
  std::shared_ptr<Canceler> Stop;

  // The position of Url in Urls.
  int urlIndex() const { return urlIndex_; }

 private:
  friend class ClientImpl;
  int urlIndex_ = 0;
};

// One call of Do.
struct ClientRequest {
  int Retry = 0;                 // extra attempts after the first (after transport failures and 5xx)
  Header Headers;                // added where the request lacks them (first value of each)
  std::string Method;            // empty: POST with a body, GET without
  std::optional<URL> Url;        // absolute, or relative: scheme and host come from the client's URL
  ReadSeeker* Body = nullptr;    // never closed by the client; rewound for each retry. A declared
                                 // "Content-Length" header gives its length; otherwise it goes chunked
  bool SkipCheckStatus = false;  // hand back responses of any status instead of errors
  Duration Timeout{};            // limit of this whole exchange, body included, in place of DefaultTimeout
                                 // (streams that the server ends after a time of its own need a longer one)
  std::shared_ptr<Canceler> Cancel;  // when set, its Cancel abandons the request and the reading of its body
};

// The status line and header of a live response.
struct RawResponse {
  int StatusCode = 0;
  std::string Status;  // "503 Service Unavailable"
  std::string Proto;   // "HTTP/1.1"
  Header Headers;
};

class ClientResponse {
 public:
  using WriteFunc = std::function<Error(std::string_view)>;

  virtual ~ClientResponse() = default;

  // Copies the rest of the body to `write`; the first error is returned.
  virtual Error BodyCopy(const WriteFunc& write) = 0;
  // Reads the rest of the body and drops it, so the connection can be reused.
  virtual Error BodyDiscard() = 0;
  // Decodes one JSON value from the body into target.
  virtual Error BodyJSON(nlohmann::json* target) = 0;
  // The body as a stream (gzip decoded), owned by the response; nullptr when there is no body.
  virtual Result<Reader*> BodyReader() = 0;
  // The rest of the body.
  virtual Result<std::string> BodyText() = 0;
  // Releases the connection. May be called from another task while a read blocks there: it cancels that
  // read and waits until it has returned. Later reads fail with kClosed.
  virtual Error Close() = 0;
  // Thread-safe: a read blocked in another task, and every later read, fail with kCanceled.
  virtual void Cancel() = 0;
  // Whether the Content-Type header names media_type (see HasMediaType).
  virtual bool HasContentType(std::string_view media_type) const = 0;
  bool IsJSON() const { return HasContentType("application/json"); }
  // The status line and header; nullptr when there is no live response (cached answers).
  virtual const RawResponse* Raw() const = 0;
  virtual bool StatusOk() const = 0;
};

// What callers that only send requests need; the plain and the cached client both are one.
class ClientBase {
 public:
  virtual ~ClientBase() = default;
  // Safe to call from many tasks at once.
  virtual Result<std::unique_ptr<ClientResponse>> Do(const ClientRequest& request) = 0;
};

class Client : public ClientBase {
 public:
  // A copy of the settings, with the URL currently in use.
  virtual ClientConfiguration Configuration() const = 0;
};

// Builds a client. Fails when the CA file cannot be read, the proxy URL does not parse or names a scheme
// other than http, https, socks5 and socks5h, or Url and Urls are both set. An unusable client certificate
// only logs a warning. The clock spaces retries.
Result<std::shared_ptr<Client>> NewClient(const ClientConfiguration& configuration,
                                          Clock& clock = SystemClock());

// Whether err is the error of a non-2xx answer (kind kHttpStatus, with http_status() and http_body()).
inline bool IsResponseError(const Error& err) { return err.Is(ErrorKind::kHttpStatus); }

// The request URL resolved against the client's current URL: a request URL without scheme takes the
// current URL's scheme and, when it has no host, its host (not its path). A "unix" URL becomes
// http://socket/... so that the request line is ordinary HTTP. Empty when neither is set.
std::optional<URL> ResolveURL(const std::optional<URL>& request, const std::optional<URL>& current);

// "Basic " and the Base64 of "user:password": the value of an authorization header.
std::string BasicAuthorization(std::string_view credentials);

// The largest error-answer body kept in a ResponseError.
inline constexpr size_t kMaxErrorBody = 64 << 10;

}  // namespace fernwick::core::http

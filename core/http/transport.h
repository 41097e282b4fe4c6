// The wire under Client: requests sent with libcurl, connections kept in a pool for reuse, redirects
// followed, response bodies read on demand. Internal to core/http; Client is the interface others use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/http/client.h"
#include "core/http/header.h"
#include "core/http/reader.h"
#include "core/http/url.h"
#include "core/result.h"

namespace fernwick::core::http {

struct TransportSettings {
  Duration timeout{};       // one whole exchange, body included; also the connect limit
  Duration idle_timeout{};  // how long a pooled connection may idle; 0 means no limit
  Duration keep_alive{};    // TCP keep-alive period
  int max_idle = 10;
  int max_idle_per_host = 2;

  bool insecure = false;
  std::optional<std::string> ca_pem;  // the only trusted authorities, when set
  std::string ca_name;                // the name expected in (and sent for) server certificates
  std::string client_cert_pem;        // with client_key_pem: the certificate offered, when both are set
  std::string client_key_pem;

  std::string proxy;        // proxy URL text; empty: direct, whatever the environment says
  std::string unix_socket;  // every connection dials this socket when set
  bool no_redirect = false;
  bool same_host_redirects_only = false;
};

// One request as it goes out. Headers are final and checked; the proxy credentials travel separately so
// that they reach the proxy only.
struct Exchange {
  std::string method;
  URL url;
  Header headers;
  std::string proxy_authorization;  // the Proxy-Authorization value for the proxy, empty for none
  ReadSeeker* body = nullptr;
  int64_t body_start = 0;         // position of the body's first byte in `body`
  int64_t content_length = -1;    // declared length; -1 sends the body chunked
  bool transparent_gzip = false;  // the client itself asked for gzip: decode it and hide the encoding
  Duration timeout{};             // this exchange's limit in place of the settings' timeout, when set
  std::shared_ptr<Canceler> cancel;  // abandons the exchange, body included, when it fires
};

// `Get "http://host/path"`: how errors of one request begin (the URL without its user information).
std::string RequestOp(std::string_view method, const URL& url);

class Transport {
 public:
  static Result<std::unique_ptr<Transport>> New(TransportSettings settings);
  ~Transport();

  // Sends the request and returns once the final response's header has arrived; the body is read through
  // the response. Redirects are followed (http and https only, at most 10) unless settings say not to.
  Result<std::unique_ptr<ClientResponse>> RoundTrip(Exchange exchange);

  // Settings and connection pool, shared with the open responses that give their connections back.
  struct Shared;

 private:
  explicit Transport(std::shared_ptr<Shared> shared);
  Result<std::unique_ptr<ClientResponse>> Send(const Exchange& exchange);

  std::shared_ptr<Shared> shared_;
};

}  // namespace fernwick::core::http

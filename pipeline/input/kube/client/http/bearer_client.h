// BearerClient: the HTTP client of the API server, holding the service-account token. The token is read
// from its file at start and again whenever the server answers 401, since the kubelet rotates it; it is
// sent only as the client's default "Authorization" header, which request dumps do not show, and never
// appears in a log line or an error.
#pragma once

#include <memory>
#include <string>

#include "core/http/client.h"
#include "core/mutex.h"

namespace fernwick::pipeline::input::kube::client::http {

// The token in a file: one trailing line break is dropped; any other control character (a second line,
// a stray CR) makes the file unusable.
core::Result<std::string> ReadToken(const std::string& path);

class BearerClient final : public core::http::Client {
 public:
  // `base` holds every setting but the token.
  static core::Result<std::shared_ptr<BearerClient>> New(core::http::ClientConfiguration base,
                                                         std::string token_path);

  // Sends the request; after a 401 answer re-reads the token and, when it changed, sends once more.
  core::Result<std::unique_ptr<core::http::ClientResponse>> Do(const core::http::ClientRequest& request) override;
  core::http::ClientConfiguration Configuration() const override;

 private:
  BearerClient(core::http::ClientConfiguration base, std::string token_path, std::string token,
               std::shared_ptr<core::http::Client> client);
  // The client in use and the token it sends.
  std::pair<std::shared_ptr<core::http::Client>, std::string> Current() const;
  // Reads the token again; true when a new one is in use.
  bool Refresh(const std::string& used);

  const core::http::ClientConfiguration base_;
  const std::string token_path_;
  mutable core::Mutex mu_;
  std::string token_ FW_GUARDED_BY(mu_);
  std::shared_ptr<core::http::Client> client_ FW_GUARDED_BY(mu_);
};

}  // namespace fernwick::pipeline::input::kube::client::http

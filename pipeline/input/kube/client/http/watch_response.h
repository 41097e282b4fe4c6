// HTTPWatchResponse: the records of one open watch, framed out of the chunked body as they arrive.
#pragma once

#include <memory>
#include <string>

#include "core/http/client.h"
#include "pipeline/input/kube/client/client.h"
#include "pipeline/input/kube/client/json_framer.h"

namespace fernwick::pipeline::input::kube::client::http {

class HTTPWatchResponse final : public WatchResponse {
 public:
  HTTPWatchResponse(std::unique_ptr<core::http::ClientResponse> resp, core::http::Reader* body)
      : resp_(std::move(resp)), body_(body) {}
  ~HTTPWatchResponse() override;

  core::Error Close() override;
  core::Result<std::string> Next() override;

 private:
  std::unique_ptr<core::http::ClientResponse> resp_;
  core::http::Reader* body_;  // owned by resp_
  JsonFramer framer_;
  std::string read_buf_;
  core::Error done_;  // once set, every later Next returns it
};

}  // namespace fernwick::pipeline::input::kube::client::http

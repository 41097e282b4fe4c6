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
  HTTPWatchResponse(std::unique_ptr<core::http::ClientResponse> resp, core::http::Reader* body,
                    size_t max_record = JsonFramer::kDefaultMaxRecord)
      : resp_(std::move(resp)), body_(body), framer_(max_record), max_record_(max_record) {}
  ~HTTPWatchResponse() override;

  core::Error Close() override;
  core::Result<WatchRecord> Next() override;

 private:
  std::unique_ptr<core::http::ClientResponse> resp_;
  core::http::Reader* body_;  // owned by resp_
  JsonFramer framer_;
  const size_t max_record_;
  std::string read_buf_;
  core::Error done_;  // once set, every later Next returns it
};

}  // namespace fernwick::pipeline::input::kube::client::http

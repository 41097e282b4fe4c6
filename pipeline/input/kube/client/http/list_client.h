// ListClientImpl: gets, paged lists and watches over one HTTP base (the plain client or a cache in front of
// it), with the client's metrics. Internal to the http package.
#pragma once

#include <memory>
#include <string>

#include "core/http/cached_client.h"
#include "core/http/client.h"
#include "pipeline/input/kube/client/client.h"

namespace fernwick::pipeline::input::kube::client::http {

class ListClientImpl final : public ListWatchClient, public std::enable_shared_from_this<ListClientImpl> {
 public:
  // Gets and lists go through `base`, watches through `plain` (a cache would hold a watch until it ends).
  // `cache`, when set, is `base` and is closed by Close.
  ListClientImpl(std::shared_ptr<core::http::ClientBase> base, std::shared_ptr<core::http::Client> plain,
                 std::shared_ptr<core::http::CachedClient> cache, KubernetesAPIConfiguration configuration);

  core::Error Close() override;
  KubernetesAPIConfiguration GetConfiguration() const override { return conf_; }
  core::Error GetList(std::string_view namespace_, std::string_view kind, std::string_view api_version,
                      Query& query, const ItemFunc& callback) override;
  core::Error GetListItem(std::string_view namespace_, std::string_view kind, std::string_view api_version,
                          std::string_view name, const DecodeFunc& out) override;
  core::Result<std::unique_ptr<WatchResponse>> WatchList(std::string_view namespace_, std::string_view kind,
                                                         std::string_view api_version, Query& query) override;
  std::shared_ptr<ListNode> Nodes() override;
  std::shared_ptr<ListNamespace> Namespaces() override;
  std::shared_ptr<ListService> Services() override;
  std::shared_ptr<ListEndpoint> Endpoints() override;
  std::shared_ptr<ListWatchClient> WithCanceler(std::shared_ptr<core::http::Canceler> canceler) override;

  const KubernetesAPIConfiguration& configuration() const { return conf_; }

 private:
  std::shared_ptr<core::http::ClientBase> base_;
  std::shared_ptr<core::http::Client> plain_;
  std::shared_ptr<core::http::CachedClient> cache_;
  const KubernetesAPIConfiguration conf_;
  std::shared_ptr<core::http::Canceler> canceler_;  // carried by every request, when set
};

}  // namespace fernwick::pipeline::input::kube::client::http

// The REST implementation of the Kubernetes API client.
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/http/canceler.h"
#include "core/result.h"
#include "pipeline/input/kube/client/client.h"

namespace fernwick::pipeline::input::kube::client::http {

// A client of the API server at base_url (its scheme and host; request paths are the API's own). The token
// file is read at once and again after a 401; the CA file is the only trusted authority (empty: the
// system's). Every request, the one under way too, fails with kCanceled once `stop` (may be null) fires.
// Fails when the token file cannot be read or holds control characters, the URL does not parse or the CA
// file cannot be read. Makes no request.
core::Result<std::shared_ptr<Client>> NewKubernetesAPIClient(
    const std::string& base_url, KubernetesAPIConfiguration configuration, const std::string& token_path,
    const std::string& ca_path, const std::string& user_agent, core::Duration metadata_ttl,
    std::shared_ptr<core::http::Canceler> stop = nullptr);

// The "timeoutSeconds" a watch asks for when its query names none: 80 % of the request timeout in whole
// seconds, at least 1, so that the server ends the watch before the client's limit cuts it.
int64_t DefaultWatchSeconds(core::Duration request_timeout);

}  // namespace fernwick::pipeline::input::kube::client::http

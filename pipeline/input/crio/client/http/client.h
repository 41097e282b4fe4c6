// The CRI-O client over HTTP, usually through the daemon's Unix socket ("unix:///var/run/crio/crio.sock").
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/http/canceler.h"
#include "pipeline/input/crio/client/client.h"

namespace fernwick::pipeline::input::crio::client::http {

// Every request, the one under way too, fails with kCanceled once `stop` (may be null) fires. Fails when the
// URL does not parse or the HTTP client cannot be built; makes no request.
core::Result<std::shared_ptr<Client>> NewClient(const std::string& url, core::Duration timeout,
                                                std::shared_ptr<core::http::Canceler> stop = nullptr);

}  // namespace fernwick::pipeline::input::crio::client::http

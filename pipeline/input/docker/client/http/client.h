// The Docker client over the Engine API: plain GETs through the outbound HTTP client, over the daemon's
// Unix socket ("unix:///var/run/docker.sock") or TCP.
//
// API version: a configured version is spoken as given. Without one the client asks the daemon once, on
// its first request, which version it speaks (the unversioned GET "/version") and speaks that one, or
// kNewestApiVersion when the daemon is newer: daemons refuse versions below their minimum (1.24 from
// Engine 25, 1.44 from Engine 29), so no fixed version serves them all.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/http/canceler.h"
#include "pipeline/input/docker/client/client.h"

namespace fernwick::pipeline::input::docker::client::http {

// The newest API version whose answers this client knows: from 1.52 on the event stream lacks the
// top-level "id" that event readers take the container from.
inline constexpr std::string_view kNewestApiVersion = "v1.51";

// The version spoken when the daemon names none.
inline constexpr std::string_view kFallbackApiVersion = "v1.24";

// The largest answers read: a listing of every container, and one record or the daemon's facts.
inline constexpr size_t kMaxListingBody = 64 << 20;
inline constexpr size_t kMaxRecordBody = 16 << 20;

// `url` is "unix://" and a socket path, or an HTTP URL; a zero timeout limits each request to 30 s; an
// empty api_version is asked of the daemon. Every request, the one under way too, fails with kCanceled once
// `stop` (may be null) fires. Fails when the URL does not parse or the HTTP client cannot be built; makes no
// request.
core::Result<std::shared_ptr<Client>> NewClient(const std::string& url, std::string prefix, core::Duration timeout,
                                                std::string annotations_subdomain, std::string api_version,
                                                std::shared_ptr<core::http::Canceler> stop = nullptr);

// The version to speak to a daemon whose "/version" answer names `daemon_version` ("1.41"): that one, at
// most kNewestApiVersion, in the "v1.41" form; kFallbackApiVersion when it names none that reads as one.
std::string NegotiateApiVersion(std::string_view daemon_version);

}  // namespace fernwick::pipeline::input::docker::client::http

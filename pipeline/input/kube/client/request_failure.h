// What a failed request to the API server tells an operator: the status, the API's own message (the
// "message" of the v1 Status it answers with) and, when the server refused the access (403), what was
// refused, which is what the daemon's role must grant.
//
//   DescribeFailure(err, "watch", "pod", "v1")
//   == "403 Forbidden, may not watch pods in API group \"\": pods is forbidden: User \"...\" cannot watch
//   ..."
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace fernwick::pipeline::input::kube::client {

// `verb` is the access asked for ("watch", "list", "get") on `kind` of `api_version`. An error that is no
// answer of the server is told by its own sentence.
std::string DescribeFailure(const core::Error& err, std::string_view verb, std::string_view kind,
                            std::string_view api_version);

}  // namespace fernwick::pipeline::input::kube::client

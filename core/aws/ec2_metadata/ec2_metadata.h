// Values of the EC2 instance-metadata service as event fields: each configured field names a metadata path,
// fetched once at start-up with a short time limit. A host that is not an EC2 instance simply gets fewer
// fields.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fernwick::core::aws::ec2_metadata {

// The address of the metadata service.
inline constexpr std::string_view kEndpoint = "http://169.254.169.254";

// Fetches every path of `fields` (field name -> metadata path) from the service at `base_url`, one after
// another, each within 200 ms, and returns the answers with surrounding white space removed. A path that
// fails is logged and left out; only a base URL that does not parse or a client that cannot be built is an
// error.
Result<std::map<std::string, std::string>> Retrieve(std::string_view base_url,
                                                    const std::map<std::string, std::string>& fields);

}  // namespace fernwick::core::aws::ec2_metadata

// The addresses of this host, as the hosts of URLs that reach it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/result.h"

namespace fernwick::pipeline::input::prometheus {

// Every address of every network interface, interfaces in the system's order and each one's IPv4
// addresses before its IPv6 ones; unspecified addresses are left out, loopback and link-local ones stay.
// IPv4 addresses in dotted form, the others inside "[" and "]".
core::Result<std::vector<std::string>> GetAllIpAddresses();

// Where a watcher gets the local addresses from (GetAllIpAddresses, or a test's list).
using AddressLister = std::function<core::Result<std::vector<std::string>>()>;

}  // namespace fernwick::pipeline::input::prometheus

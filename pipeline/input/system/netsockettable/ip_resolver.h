// One process-wide table from IP address texts to display names. Socket tables read it for every line;
// container and cluster watchers fill it. Addresses are compared exactly as written: IPv4 dotted-decimal,
// IPv6 in its canonical form.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace fernwick::pipeline::input::system::netsockettable {

class IPResolver {
 public:
  virtual ~IPResolver() = default;
  virtual void Delete(std::string_view ip) = 0;
  // The stored name, or empty.
  virtual std::string Resolve(std::string_view ip) const = 0;
  virtual void Store(std::string_view ip, std::string_view name) = 0;
};

std::shared_ptr<IPResolver> NewIPResolver();

}  // namespace fernwick::pipeline::input::system::netsockettable

/*
 * Collects the host's addresses by walking a single getifaddrs list several times: first to settle
 * the order of the interfaces, then once per interface and family, which puts the IPv4 addresses
 * of an interface ahead of its IPv6 ones. HostText gives each address the form a URL host takes,
 * and an empty text leaves the address out.
 */
#include "pipeline/input/prometheus/local_addresses.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace fernwick::pipeline::input::prometheus {
namespace {

struct IfaddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

// The URL host text of an interface address; empty for the unspecified address and other families.
std::string HostText(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    const in_addr& a = reinterpret_cast<const sockaddr_in*>(sa)->sin_addr;
    if (a.s_addr == INADDR_ANY) return {};
    return inet_ntop(AF_INET, &a, text, sizeof text) ? std::string(text) : std::string();
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a)) return {};
    // An IPv4 address in IPv6 form: the last four of its sixteen bytes are the address, so it is
    // written dotted and without brackets. It keeps its place among the IPv6 addresses.
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      return inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text) ? std::string(text) : std::string();
    }
    return inet_ntop(AF_INET6, &a, text, sizeof text) ? "[" + std::string(text) + "]" : std::string();
  }
  return {};
}

}  // namespace

core::Result<std::vector<std::string>> GetAllIpAddresses() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return core::Error::FromErrno("failed to list network interfaces", errno);
  std::unique_ptr<ifaddrs, IfaddrsDeleter> list(raw);

  // Interfaces in the order the system lists its links, then any that only show addresses.
  std::vector<std::string> interfaces;
  auto note = [&interfaces](const char* name) {
    // The list has an entry per address, so names repeat; only the first mention sets an
    // interface's place.
    if (std::find(interfaces.begin(), interfaces.end(), name) == interfaces.end()) interfaces.emplace_back(name);
  };
  for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr != nullptr && i->ifa_addr->sa_family == AF_PACKET) note(i->ifa_name);
  }
  for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) note(i->ifa_name);

  std::vector<std::string> addresses;
  for (const std::string& name : interfaces) {
    for (int family : {AF_INET, AF_INET6}) {
      for (const ifaddrs* i = list.get(); i != nullptr; i = i->ifa_next) {
        // An entry can come without an address, so the null check has to precede the look at the
        // family.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != family || name != i->ifa_name) continue;
        std::string host = HostText(i->ifa_addr);
        if (!host.empty()) addresses.push_back(std::move(host));
      }
    }
  }
  return addresses;
}

}  // namespace fernwick::pipeline::input::prometheus

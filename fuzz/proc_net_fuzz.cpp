// The readers of per-process files (stat, status, io, a thread's status, cmdline), of the interface
// counters file and of the socket tables, fed with arbitrary content: a proc directory may be a mount of
// anything, and no reader may read past the end of a short or odd line. Every address a socket table
// decodes must be written in a form that reads back to the same address.
//
// The input is split at "\x00\x01" into: stat, status, io, a thread's status, cmdline, the counters file
// and a socket table. The last two are read from files, through the line scanner.
#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/log.h"
#include "pipeline/input/system/netsockettable/endpoint.h"
#include "pipeline/input/system/netsockettable/table.h"
#include "pipeline/input/system/netstats/input.h"
#include "pipeline/input/system/proc/process_files.h"

namespace {

namespace proc = fernwick::pipeline::input::system::proc;
namespace sockets = fernwick::pipeline::input::system::netsockettable;
namespace netstats = fernwick::pipeline::input::system::netstats;

struct Dir {
  Dir() {
    std::string templ = "/tmp/fernwick-fuzz-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path = templ;
    fernwick::core::log::SetLevel("fatal");  // the readers log every odd line
  }
  ~Dir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::string path;
};

// Every whitespace-separated token that decodes as an endpoint must be written as text that reads back.
void CheckEndpoints(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) i++;
    if (i == start) break;
    sockets::IP ip;
    uint16_t port = 0;
    sockets::ParseIPAndPort(text.substr(start, i - start), ip, port);
    char out[sockets::kMaxIPText + 1];
    const size_t n = sockets::FormatIP(ip, out);
    if (n > sockets::kMaxIPText || out[n] != '\0') std::abort();
    if (ip.family == 0) {
      if (n != 0 || port != 0) std::abort();
      continue;
    }
    uint8_t back[16] = {};
    if (inet_pton(ip.family == 4 ? AF_INET : AF_INET6, out, back) != 1) std::abort();
    if (std::memcmp(back, ip.bytes.data(), ip.family == 4 ? 4 : 16) != 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Dir dir;
  std::array<std::string_view, 7> parts;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (std::string_view& part : parts) {
    const size_t end = rest.find(std::string_view("\x00\x01", 2));
    part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
  }

  proc::procSample p;
  std::vector<std::string_view> fields;
  std::string scratch;
  proc::SplitStat(parts[0], fields, scratch);
  for (std::string_view f : fields) {
    // Every field lies within the line or the scratch text.
    const bool inLine =
        f.data() >= parts[0].data() && f.data() + f.size() <= parts[0].data() + parts[0].size();
    const bool inScratch =
        f.data() >= scratch.data() && f.data() + f.size() <= scratch.data() + scratch.size();
    if (!f.empty() && !inLine && !inScratch) std::abort();
  }
  proc::FillStat(fields, "stat", p);
  proc::ReadStatus(parts[1], "status", fields, p);
  proc::ReadIO(parts[2], "io", p);
  std::array<proc::CapabilityDigits, proc::kCapabilitySets> masks{};
  proc::MergeCapabilities(parts[3], "task/1/status", masks);
  for (const proc::CapabilityDigits& m : masks) {
    for (uint8_t d : m) {
      if (d > 15) std::abort();
    }
  }
  std::string cmdline;
  proc::CMDLine(parts[4], cmdline);

  std::string buffer;
  const std::string dev = dir.path + "/dev";
  std::ofstream(dev, std::ios::binary | std::ios::trunc) << parts[5];
  netstats::Reading reading;
  netstats::ReadNetDev(dev, buffer, reading);

  const std::string tcp = dir.path + "/tcp";
  std::ofstream(tcp, std::ios::binary | std::ios::trunc) << parts[6];
  for (bool group : {false, true}) {
    sockets::table t;
    if (t.Read(tcp, group ? "tcp" : "udp", {}, group, buffer)) {
      size_t connections = 0;
      for (size_t i = 0; i < t.groups.size(); i++)
        connections += static_cast<size_t>(t.groups.at(i).second.connections);
      if (t.groups.size() > connections) std::abort();
    }
  }
  CheckEndpoints(parts[6]);
  return 0;
}

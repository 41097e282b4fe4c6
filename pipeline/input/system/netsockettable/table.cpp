/*
 * Turns the text of one socket table into two maps. Read opens the file, passes over its header,
 * sizes both maps and hands each further line to AddLine, which parses the two endpoints and, for
 * tcp, the state. Listening sockets land in listen and the others in groups, where equal keys are
 * merged into port ranges and a count. When grouping, AddLine looks up listen while it is still
 * being filled, so the order of the lines matters.
 */
#include "pipeline/input/system/netsockettable/table.h"

#include <cstring>

#include "core/log/log.h"
#include "pipeline/input/system/files.h"

namespace fernwick::pipeline::input::system::netsockettable {
namespace {

// Indexed by State, so the order is fixed: "0A" gives 10, which is both kListen and the index of
// "LISTEN".
constexpr std::string_view kStateNames[] = {
    "",      "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2",   "TIME_WAIT",
    "CLOSE", "CLOSE_WAIT",  "LAST_ACK", "LISTEN",   "CLOSING",   "NEW_SYN_RECV"};

// The state of a tcp line's state field: two upper-case hexadecimal digits from "01" to "0C".
State StateCode(std::string_view text) {
  if (text.size() != 2 || text[0] != '0') return 0;
  const char c = text[1];
  if (c >= '1' && c <= '9') return static_cast<State>(c - '0');
  if (c >= 'A' && c <= 'C') return static_cast<State>(c - 'A' + 10);
  return 0;
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The multiplier is odd, so the product modulo 2^64 loses nothing of h; the shift then carries
// high bits down to the low ones, which multiplying alone cannot do.
uint64_t Mix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 29);
}

uint64_t HashIP(uint64_t h, const IP& ip) {
  uint64_t words[2];
  std::memcpy(words, ip.bytes.data(), sizeof words);
  return Mix(Mix(Mix(h, ip.family), words[0]), words[1]);
}

}  // namespace

std::string_view StateName(State state) {
  return state < std::size(kStateNames) ? kStateNames[state] : std::string_view();
}

size_t RecordHash::operator()(const record& r) const {
  uint64_t h = HashIP(HashIP(0, r.localAddr), r.remoteAddr);
  // Ports and state take separate bits: the state 0 to 7, the remote port 8 to 23, the local port
  // 24 to 39.
  return Mix(h, uint64_t{r.localPort} << 24 | uint64_t{r.remotePort} << 8 | r.state);
}

size_t RecordHash::operator()(const listenKey& k) const { return Mix(HashIP(0, k.localAddr), k.localPort); }

bool table::Read(const std::string& path, std::string_view name, const tableSizes& sizes, bool group,
                 std::string& buffer) {
  LineScanner lines(buffer);
  if (core::Error err = lines.Open(path); !err.ok()) {
    core::log::Debug().Printf("failed to read {}. {}", path, err);
    return false;
  }
  std::string_view line;
  if (!lines.Next(line)) {
    core::log::Debug().Printf("file does not have lines for headers {}", path);
    return false;
  }
  // The maps are first touched here, so a false return leaves them as they were.
  listen.Reset(sizes.listenSize);
  groups.Reset(static_cast<size_t>(static_cast<float>(sizes.connectionsSize) * 1.2f));
  const bool tcp = name == "tcp" || name == "tcp6";
  while (lines.Next(line)) AddLine(line, path, tcp, group);
  if (core::Error err = lines.Close(); !err.ok()) {
    core::log::Debug().Printf("failed to close {}. {}", path, err);
  }
  return true;
}

void table::AddLine(std::string_view line, const std::string& path, bool tcp, bool group) {
  // Only the fields up to the state are read; the ones behind it are not even split.
  std::string_view fields[4];
  size_t n = 0;
  for (size_t i = 0; n < std::size(fields);) {
    while (i < line.size() && IsBlank(line[i])) i++;
    if (i == line.size()) break;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i])) i++;
    fields[n++] = line.substr(start, i - start);
  }
  // A udp line may end before its state, which stays 0; such a socket therefore never enters
  // listen.
  if (n < (tcp ? 4u : 3u)) {
    core::log::Debug().Printf("unexpected number of fields in the {}", path);
    return;
  }
  record r;
  ParseIPAndPort(fields[1], r.localAddr, r.localPort);
  ParseIPAndPort(fields[2], r.remoteAddr, r.remotePort);
  if (tcp) r.state = StateCode(fields[3]);
  // One endpoint with a family or a port is enough to keep the line.
  if (r.localAddr.family == 0 && r.localPort == 0 && r.remoteAddr.family == 0 && r.remotePort == 0) {
    core::log::Debug().Printf("did not parse {}", line);
    return;
  }
  if (r.state == kListen) {
    *listen.Emplace(listenKey{r.localAddr, r.localPort}).first = r;
    return;
  }
  record key = r;
  if (group) {
    // An incoming connection of a listener keeps the listener's port; the ports of any other vary.
    if (listen.Find(listenKey{r.localAddr, r.localPort}) == nullptr) key.localPort = 0;
    key.remotePort = 0;
  }
  auto [g, created] = groups.Emplace(key);
  if (created) {
    *g = tableGroup{r.localPort, r.localPort, r.remotePort, r.remotePort, 1};
    return;
  }
  g->minLocalPort = std::min(g->minLocalPort, r.localPort);
  g->maxLocalPort = std::max(g->maxLocalPort, r.localPort);
  g->minRemotePort = std::min(g->minRemotePort, r.remotePort);
  g->maxRemotePort = std::max(g->maxRemotePort, r.remotePort);
  g->connections++;
}

}  // namespace fernwick::pipeline::input::system::netsockettable

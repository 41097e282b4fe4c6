/*
 * Tests the socket table input in two ways. The fixture's tests write table files into a temporary
 * directory, line by line in the kernel's format, and compare a cycle's events with the expected
 * texts. The other tests open real sockets, first in the test process and then in a child with its
 * own network namespace, and read them back through /proc/<pid>/net. Both ways go through Cycle,
 * which drains the input until NoData and flattens each event into one string.
 */
#include "pipeline/input/system/netsockettable/input.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "pipeline/event.h"
#include "pipeline/input/system/netsockettable/sockets_testing.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::system::netsockettable {
namespace {

using namespace std::chrono_literals;
using sockets::Accepted;
using sockets::Bound;
using sockets::Connect;
using sockets::NamespacedChild;
using sockets::PortOf;

// An IPv4 endpoint as the tables write it, from "a.b.c.d:port".
std::string V4(const std::string& endpoint) {
  const size_t colon = endpoint.find(':');
  in_addr addr;
  EXPECT_EQ(inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &addr), 1);
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&addr);
  return fmt::format("{:02X}{:02X}{:02X}{:02X}:{:04X}", b[3], b[2], b[1], b[0],
                     std::stoi(endpoint.substr(colon + 1)));
}

// A line of a table, as the kernel writes it, after the header.
std::string Row(const std::string& local, const std::string& remote, const std::string& state) {
  // Only the endpoints and the state vary; the remaining columns are filler with the usual shape.
  return fmt::format(
      "   0: {} {} {} 00000000:00000000 00:00000000 00000000     0        0 12345 1 "
      "0000000000000000 100 0 0 10 0\n",
      local, remote, state);
}

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

// Every event of one cycle, as "protocol|tcp_state|message".
std::multiset<std::string> Cycle(Input& in) {
  // A multiset ignores the order of events but still counts duplicates, so an event sent twice
  // fails a comparison.
  std::multiset<std::string> out;
  while (true) {
    core::Result<EventPtr> e = in.Next(BackgroundCtx());
    if (!e.ok()) {
      // Any other error fails the test but also ends the loop, so a broken input cannot keep it
      // spinning.
      EXPECT_TRUE(e.error().Is(core::ErrorKind::kNoData));
      return out;
    }
    // An absent tcp_state becomes an empty middle part, as in "udp||...".
    const FieldValue* state = (*e)->Fields.Find("tcp_state");
    out.insert(fmt::format("{}|{}|{}", *(*e)->Fields.Find("protocol")->text(), state ? *state->text() : "",
                           (*e)->Message.view()));
  }
}

// Gives each test an empty directory for its tables and a resolver that its inputs share. Tables
// that a test does not write have no file, which the input must tolerate.
class SocketTableTest : public ::testing::Test {
 protected:
  void Table(const std::string& name, const std::string& content) const {
    std::ofstream(dir_.Path(name), std::ios::trunc) << content;
  }
  std::shared_ptr<Input> NewInput(bool group, std::string path = "") {
    EventFields base;
    base.V.emplace("cluster", "c1");
    std::shared_ptr<Input> in = *NewNetSocketTableInput({.Source = "/"}, 30s, base,
                                                        path.empty() ? dir_.path() : path, resolver_, group);
    EXPECT_TRUE(in->Initialize(BackgroundCtx()).ok());
    return in;
  }

  testing::TempDir dir_;
  std::shared_ptr<IPResolver> resolver_ = NewIPResolver();
};

// Reads the same files with and without grouping, so the two expected sets show exactly what
// grouping merges.
TEST_F(SocketTableTest, ListenersAndGroupsOfConnections) {
  resolver_->Store("10.0.0.9", "api");
  resolver_->Store("10.0.0.7", "client");
  resolver_->Store("::1", "self6");
  Table("tcp",
        std::string(kHeader) +
            // listeners: 0.0.0.0:22 and 10.0.0.5:80 (read before its connections)
            Row(V4("0.0.0.0:22"), V4("0.0.0.0:0"), "0A") + Row(V4("10.0.0.5:80"), V4("0.0.0.0:0"), "0A") +
            // three outgoing connections to 10.0.0.9:443
            Row(V4("10.0.0.5:40000"), V4("10.0.0.9:443"), "01") +
            Row(V4("10.0.0.5:50100"), V4("10.0.0.9:443"), "01") +
            Row(V4("10.0.0.5:50000"), V4("10.0.0.9:443"), "01") +
            // two incoming connections of the listener on port 80
            Row(V4("10.0.0.5:80"), V4("10.0.0.7:50100"), "01") +
            Row(V4("10.0.0.5:80"), V4("10.0.0.7:50000"), "01") +
            // a state that is not in the table, and one that is not two upper-case digits
            Row(V4("10.0.0.5:1"), V4("10.0.0.8:2"), "0F") + Row(V4("10.0.0.5:1"), V4("10.0.0.8:3"), "0a"));
  // An IPv6 address is four 32-bit words, each reversed as in V4: the last word 01000000 stands
  // for the bytes 00 00 00 01, so the whole is ::1. Port 1F90 is 8080 and A000 is 40960.
  Table("tcp6",
        std::string(kHeader) +
            Row("00000000000000000000000001000000:1F90", "00000000000000000000000000000000:0000", "0A") +
            Row("00000000000000000000000001000000:1F90", "00000000000000000000000001000000:A000", "06"));
  // UDP sockets are never listeners and have no state.
  Table("udp", std::string(kHeader) + Row(V4("0.0.0.0:53"), V4("0.0.0.0:0"), "0A") +
                   Row(V4("0.0.0.0:53"), V4("0.0.0.0:0"), "07"));
  // udp6 has no file.

  const std::multiset<std::string> grouped = {
      "tcp|LISTEN|0.0.0.0,22,0.0.0.0,0,,1",
      "tcp|LISTEN|10.0.0.5,80,0.0.0.0,0,,1",
      "tcp|ESTABLISHED|10.0.0.5,40000-50100,10.0.0.9,443,api,3",
      "tcp|ESTABLISHED|10.0.0.5,80,10.0.0.7,50000-50100,client,2",
      "tcp||10.0.0.5,1,10.0.0.8,2-3,,2",
      "tcp6|LISTEN|::1,8080,::,0,,1",
      "tcp6|TIME_WAIT|::1,8080,::1,40960,self6,1",
      "udp||0.0.0.0,53,0.0.0.0,0,,2",
  };
  // The three outgoing connections merge into the local range 40000-50100, while the two incoming
  // ones keep port 80 and merge their remote ports. The two rows with unusable states fall into
  // one group without a state, with remote ports 2-3.
  std::shared_ptr<Input> in = NewInput(true);
  EXPECT_EQ(Cycle(*in), grouped);
  // Every cycle reads the tables again.
  EXPECT_EQ(Cycle(*in), grouped);

  // Without grouping each connection has its own line and count 1. The two UDP rows still add up
  // to 2, because their endpoints are identical and UDP carries no state to tell them apart.
  const std::multiset<std::string> single = {
      "tcp|LISTEN|0.0.0.0,22,0.0.0.0,0,,1",
      "tcp|LISTEN|10.0.0.5,80,0.0.0.0,0,,1",
      "tcp|ESTABLISHED|10.0.0.5,40000,10.0.0.9,443,api,1",
      "tcp|ESTABLISHED|10.0.0.5,50100,10.0.0.9,443,api,1",
      "tcp|ESTABLISHED|10.0.0.5,50000,10.0.0.9,443,api,1",
      "tcp|ESTABLISHED|10.0.0.5,80,10.0.0.7,50100,client,1",
      "tcp|ESTABLISHED|10.0.0.5,80,10.0.0.7,50000,client,1",
      "tcp||10.0.0.5,1,10.0.0.8,2,,1",
      "tcp||10.0.0.5,1,10.0.0.8,3,,1",
      "tcp6|LISTEN|::1,8080,::,0,,1",
      "tcp6|TIME_WAIT|::1,8080,::1,40960,self6,1",
      "udp||0.0.0.0,53,0.0.0.0,0,,2",  // two identical lines
  };
  EXPECT_EQ(Cycle(*NewInput(false)), single);
}

// Type is left empty here, so the annotations must come back with the default one. The configured
// field is found in the event's base fields, apart from the fields set for each event.
TEST_F(SocketTableTest, EventsCarryTheInputsFieldsAndAnnotations) {
  Table("tcp", std::string(kHeader) + Row(V4("0.0.0.0:22"), V4("0.0.0.0:0"), "0A"));
  std::shared_ptr<Input> in = NewInput(true);
  core::Result<EventPtr> e = in->Next(BackgroundCtx());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ((*e)->Annotations(), (EventAnnotations{.Source = "/", .Type = "net_socket_table"}));
  EXPECT_EQ((*e)->BaseFields()->V.size(), 1u);
  EXPECT_EQ((*e)->BaseFields()->Find("cluster")->String(), "c1");
  EXPECT_TRUE((*e)->Metrics.empty());
}

// Of the udp file, the second and fourth rows give events: 0035 is port 53 and 0036 is port 54,
// the latter with an empty remote address and port 0. The overlong line ends the reading, so port
// 99 after it never shows up, yet the events before it remain. The udp6 row shows that a final
// line needs no line break and that an eight-digit address is read as IPv4 there too.
TEST_F(SocketTableTest, OddFilesAndLinesLeaveOutOnlyThemselves) {
  Table("tcp", "");  // not even a header
  Table("tcp6", kHeader);
  Table("udp", std::string(kHeader) + "   0: 0100007F:0035\n" +  // too few fields
                   "   1: 0100007F:0035 00000000:0000\n" +       // enough for UDP
                   Row("0100007Z:0035", "nonsense", "07") +      // nothing decodes
                   Row("0100007F:0036", "nonsense", "07") +      // one endpoint decodes
                   "   2: 0100007F:0037 0100007F:0038 01 " + std::string(70000, 'x') +
                   "\n" +  // too long: the end
                   Row(V4("127.0.0.1:99"), V4("0.0.0.0:0"), "07"));
  Table("udp6", std::string(kHeader) + "   0: 0100007F:0035 00000000:0000");  // last line, no line break
  EXPECT_EQ(Cycle(*NewInput(false)), (std::multiset<std::string>{
                                         "udp||127.0.0.1,53,0.0.0.0,0,,1",
                                         "udp||127.0.0.1,54,,0,,1",
                                         "udp6||127.0.0.1,53,0.0.0.0,0,,1",
                                     }));
  // A directory without tables: a cycle without events.
  EXPECT_TRUE(Cycle(*NewInput(true, dir_.Path("none"))).empty());
}

// --- Real sockets -------------------------------------------------------------------------------------

// Closes the descriptors it holds.
struct Fds {
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds) ::close(fd);
  }
  // Returns the descriptor unchanged, negative ones included, so that a call can be wrapped around
  // the one that opens a socket and its result still be checked.
  int Add(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

bool HasLine(const std::multiset<std::string>& events, const std::string& line) {
  return events.count(line) > 0;
}

// Other sockets of the machine appear in the same tables, so this test looks for single lines and
// never compares the whole cycle.
TEST(SocketTableOfTheHost, TheTestsOwnLoopbackSockets) {
  auto resolver = NewIPResolver();
  resolver->Store("127.0.0.1", "loopback-v4");
  resolver->Store("::1", "loopback-v6");
  Fds fds;
  sockaddr_storage listener, udp, listener6, dual;
  const int server = fds.Add(Bound(AF_INET, SOCK_STREAM, "127.0.0.1", 0, listener));
  ASSERT_GE(server, 0);
  ASSERT_GE(fds.Add(Bound(AF_INET, SOCK_DGRAM, "127.0.0.1", 0, udp)), 0);
  std::vector<int> clientPorts;
  for (int i = 0; i < 3; i++) {
    const int fd = fds.Add(Connect("127.0.0.1", 0, listener));
    ASSERT_GE(fd, 0);
    // Waiting for the accepted end makes sure that the server's side is established before the
    // table is read.
    ASSERT_GE(fds.Add(Accepted(server)), 0);
    sockaddr_storage a;
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    clientPorts.push_back(PortOf(a));
  }
  // The group's line shows the lowest and highest remote port, which are the front and back after
  // sorting.
  std::sort(clientPorts.begin(), clientPorts.end());
  // A host without IPv6 makes Bound return -1; the IPv6 checks below are then left out instead of
  // failing.
  const bool ipv6 = fds.Add(Bound(AF_INET6, SOCK_STREAM, "::1", 0, listener6)) >= 0;
  const int dualServer = ipv6 ? fds.Add(Bound(AF_INET6, SOCK_STREAM, "::", 0, dual)) : -1;
  const bool dualStack = dualServer >= 0;
  int mappedClient = 0;
  // Connects an IPv4 client to the listener on "::". The client's end belongs to the tcp table,
  // the accepted end to tcp6.
  if (dualStack) {
    sockaddr_storage to;
    std::memset(&to, 0, sizeof to);
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(PortOf(dual)));
    inet_pton(AF_INET, "127.0.0.1", &a->sin_addr);
    const int fd = fds.Add(Connect("127.0.0.1", 0, to));
    ASSERT_GE(fd, 0);
    ASSERT_GE(fds.Add(Accepted(dualServer)), 0);
    sockaddr_storage local;
    socklen_t len = sizeof local;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
    mappedClient = PortOf(local);
  }

  const std::string path = fmt::format("/proc/{}/net", getpid());
  EventFields base;
  std::shared_ptr<Input> grouped = *NewNetSocketTableInput({}, 1s, base, path, resolver, true);
  ASSERT_TRUE(grouped->Initialize(BackgroundCtx()).ok());
  const std::multiset<std::string> events = Cycle(*grouped);
  const int port = PortOf(listener);
  EXPECT_TRUE(HasLine(events, fmt::format("tcp|LISTEN|127.0.0.1,{},0.0.0.0,0,,1", port)));
  EXPECT_TRUE(HasLine(events, fmt::format("tcp|ESTABLISHED|127.0.0.1,{},127.0.0.1,{}-{},loopback-v4,3", port,
                                          clientPorts.front(), clientPorts.back())))
      << fmt::format("{}", fmt::join(events, "\n"));
  // A bound UDP socket is a group of its own port (unless another socket of the host shares it).
  bool udpSeen = false;
  for (const std::string& e : events) {
    // rfind with position 0 tests for a prefix. The prefix stops before the count, the one part
    // that may vary.
    udpSeen |= e.rfind(fmt::format("udp||127.0.0.1,{},0.0.0.0,0,,", PortOf(udp)), 0) == 0;
  }
  EXPECT_TRUE(udpSeen);
  if (ipv6) {
    EXPECT_TRUE(HasLine(events, fmt::format("tcp6|LISTEN|::1,{},::,0,,1", PortOf(listener6))));
  }
  if (dualStack) {
    // The accepted end of an IPv4 client on an IPv6 socket is written as the IPv4 address.
    std::shared_ptr<Input> single = *NewNetSocketTableInput({}, 1s, base, path, resolver, false);
    ASSERT_TRUE(single->Initialize(BackgroundCtx()).ok());
    EXPECT_TRUE(HasLine(
        Cycle(*single),
        fmt::format("tcp6|ESTABLISHED|127.0.0.1,{},127.0.0.1,{},loopback-v4,1", PortOf(dual), mappedClient)));
  }
}

TEST(SocketTableOfTheHost, AProcessInANetworkNamespaceOfItsOwn) {
  // The child keeps its sockets open until this object is destroyed, so its /proc directory stays
  // readable for the whole test.
  NamespacedChild child;
  ASSERT_GT(child.pid(), 0);
  if (child.status() == 'u') GTEST_SKIP() << "this machine does not let the test make a network namespace";
  // Any other letter names the step of the setup that failed, and is printed.
  ASSERT_TRUE(child.status() == 'k' || child.status() == '6') << child.status();

  auto resolver = NewIPResolver();
  resolver->Store("127.0.0.1", "ns-peer");
  EventFields base;
  std::shared_ptr<Input> in =
      *NewNetSocketTableInput({}, 1s, base, fmt::format("/proc/{}/net", child.pid()), resolver, true);
  ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());
  // The new namespace holds only the child's sockets, so the whole cycle can be compared. Both
  // ends of the two connections are in one table: the server's group keeps local port 7000, the
  // clients' group has the range on its local side.
  std::multiset<std::string> expected = {
      "tcp|LISTEN|127.0.0.1,7000,0.0.0.0,0,,1",
      "tcp|ESTABLISHED|127.0.0.1,7000,127.0.0.1,40001-40002,ns-peer,2",
      "tcp|ESTABLISHED|127.0.0.1,40001-40002,127.0.0.1,7000,ns-peer,2",
      "udp||127.0.0.1,5353,0.0.0.0,0,,1",
  };
  if (child.status() == 'k') expected.insert("tcp6|LISTEN|::1,7001,::,0,,1");
  EXPECT_EQ(Cycle(*in), expected);
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::netsockettable

/*
 * Checks the input against counters files that the tests write themselves, and once against the
 * host's own. Each test creates an input, calls Initialize for the baseline, rewrites the file and
 * then drains one cycle with the Cycle helper. Since a cycle begins with a fresh reading, the
 * content must be in place before Cycle is called, and each call stands for one polling interval.
 */
#include "pipeline/input/system/netstats/input.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "pipeline/event.h"
#include "testing/net.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::system::netstats {
namespace {

using namespace std::chrono_literals;

constexpr const char* kHeaders =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
    "carrier compressed\n";

// A line of the file: receive bytes, packets, errs, drop, then transmit bytes, packets, errs, drop.
std::string Line(const std::string& name, std::array<int64_t, 8> v) {
  // Pads the name to six characters and writes zeros for the eight counters that the input does
  // not read, which makes the 17 fields it insists on.
  return fmt::format("{:>6}: {} {} {} {} 0 0 0 0 {} {} {} {} 0 0 0 0\n", name, v[0], v[1], v[2], v[3], v[4],
                     v[5], v[6], v[7]);
}

// The metrics of one cycle's events, by interface.
std::map<std::string, std::vector<double>> Cycle(Input& in) {
  // Values are appended, so a second event for the same interface would show up as 16 values and
  // fail the comparison.
  std::map<std::string, std::vector<double>> out;
  while (true) {
    core::Result<EventPtr> e = in.Next(BackgroundCtx());
    if (!e.ok()) {
      EXPECT_TRUE(e.error().Is(core::ErrorKind::kNoData));
      return out;
    }
    std::vector<double>& values = out[*(*e)->Fields.Find("device")->text()];
    for (const EventMetricValue& m : (*e)->Metrics) values.push_back(m.Value);
  }
}

class NetStatsInputTest : public ::testing::Test {
 protected:
  // The stream is a temporary that closes at the end of the statement, so the content is written
  // out before the input opens the file.
  void WriteFile(const std::string& content) { std::ofstream(path_, std::ios::trunc) << content; }

  testing::TempDir dir_;
  // Only names the file, which does not exist until WriteFile is called; the failed-reading test
  // starts from that.
  std::string path_ = dir_.Path("dev");
};

TEST_F(NetStatsInputTest, GrowthOfEachInterfaceSinceThePreviousReading) {
  // The baseline, read by Initialize. "gone" is missing from the next file and must not be
  // reported.
  WriteFile(std::string(kHeaders) + Line("lo", {100, 10, 0, 0, 100, 10, 0, 0}) +
            Line("eth0", {1000, 20, 1, 2, 500, 5, 0, 1}) + Line("gone", {1, 1, 1, 1, 1, 1, 1, 1}));
  EventFields base;
  base.V.emplace("cluster", "c1");
  std::shared_ptr<Input> in = *NewNetStatsInput({.Source = "/"}, 30s, base, path_, "net.");
  core::Result<std::shared_ptr<const PipelineConfiguration>> conf = in->Initialize(BackgroundCtx());
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ((*conf)->MaxPolling, 30s);
  EXPECT_EQ((*conf)->Streaming, StreamingType::continuous);

  // eth0 was recreated (its counters went back); veth1 is new; gone has gone; a line of 16 fields and a
  // number that does not parse are skipped or read as 0.
  WriteFile(std::string(kHeaders) + Line("lo", {150, 12, 0, 0, 170, 13, 0, 0}) +
            Line("eth0", {10, 1, 0, 0, 5, 1, 0, 0}) + Line("veth1", {7, 7, 7, 7, 7, 7, 7, 7}) +
            "  bad: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n" + "  lo2: x 1 0 0 0 0 0 0 9 1 0 0 0 0 0 0\n");
  // Taken by hand to look at annotations, base fields and metric names. Which interface comes
  // first is open, as the readings are unordered maps.
  core::Result<EventPtr> first = in->Next(BackgroundCtx());
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->Annotations().Type, "net_stats");
  EXPECT_EQ((*first)->Annotations().Source, "/");
  EXPECT_EQ((*first)->BaseFields()->Find("period_sec")->String(), "30");
  EXPECT_EQ((*first)->BaseFields()->Find("cluster")->String(), "c1");
  std::vector<std::string> names;
  for (const EventMetricValue& m : (*first)->Metrics) names.push_back(m.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"net.r_bytes", "net.r_packets", "net.r_errs", "net.r_drop",
                                             "net.t_bytes", "net.t_packets", "net.t_errs", "net.t_drop"}));
  // Drains the rest of the same cycle; the loop below puts the first event back in before the
  // whole is compared.
  std::map<std::string, std::vector<double>> cycle = Cycle(*in);
  for (const EventMetricValue& m : (*first)->Metrics) {
    cycle[*(*first)->Fields.Find("device")->text()].push_back(m.Value);
  }
  // For lo, 150 - 100 = 50 bytes and 12 - 10 = 2 packets received, 170 - 100 = 70 bytes and 13 -
  // 10 = 3 packets transmitted. For eth0 the drop stays negative: 10 - 1000 = -990. veth1 and lo2
  // have no earlier reading yet.
  EXPECT_EQ(cycle, (std::map<std::string, std::vector<double>>{
                       {"lo", {50, 2, 0, 0, 70, 3, 0, 0}},
                       {"eth0", {-990, -19, -1, -2, -495, -4, 0, -1}},
                   }));

  // The new interfaces are reported from their second reading on; the number that did not parse was 0.
  WriteFile(std::string(kHeaders) + Line("veth1", {8, 7, 7, 7, 7, 7, 7, 7}) +
            Line("lo2", {5, 1, 0, 0, 9, 1, 0, 0}));
  // lo2 shows 5 received bytes because its "x" was stored as 0, and its other counters are
  // unchanged. lo and eth0 have left the file and are absent.
  EXPECT_EQ(Cycle(*in), (std::map<std::string, std::vector<double>>{{"veth1", {1, 0, 0, 0, 0, 0, 0, 0}},
                                                                    {"lo2", {5, 0, 0, 0, 0, 0, 0, 0}}}));
}

TEST_F(NetStatsInputTest, AFailedReadingOnlyPrimesTheNext) {
  EventFields base;
  std::shared_ptr<Input> in = *NewNetStatsInput({}, 1s, base, path_, "");
  // No file at all: nothing, and no failure.
  ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());
  EXPECT_TRUE(Cycle(*in).empty());
  WriteFile(std::string(kHeaders) + Line("lo", {1, 1, 1, 1, 1, 1, 1, 1}));
  // The first good reading has no predecessor, so it yields no event.
  EXPECT_TRUE(Cycle(*in).empty());
  WriteFile("only one line\n");
  EXPECT_TRUE(Cycle(*in).empty());
  WriteFile(std::string(kHeaders) + Line("lo", {3, 3, 3, 3, 3, 3, 3, 3}));
  // Had the reading of ones outlived the failed one, this cycle would report a growth of 2.
  EXPECT_TRUE(Cycle(*in).empty());
  // The last line needs no line break.
  std::string last = Line("lo", {4, 4, 4, 4, 4, 4, 4, 4});
  last.pop_back();
  WriteFile(std::string(kHeaders) + last);
  // Compared with the threes just read: 4 - 3 = 1 for each counter.
  EXPECT_EQ(Cycle(*in), (std::map<std::string, std::vector<double>>{{"lo", {1, 1, 1, 1, 1, 1, 1, 1}}}));
}

TEST(NetStatsInputOfTheHost, LoopbackTrafficOfTheTest) {
  EventFields base;
  std::shared_ptr<Input> in = *NewNetStatsInput({}, 1s, base, "/proc/self/net/dev", "");
  ASSERT_TRUE(in->Initialize(BackgroundCtx()).ok());
  // 64 KiB over a loopback connection of the test's own.
  std::unique_ptr<testing::Listener> listener = testing::Listener::Tcp();
  const int client = testing::DialLoopback("127.0.0.1", listener->port());
  ASSERT_GE(client, 0);
  const int server = listener->Accept();
  ASSERT_GE(server, 0);
  const std::string payload(64 * 1024, 'x');
  size_t received = 0;
  // Reading after every write keeps the socket buffers from filling up, which could block the
  // single thread that serves both ends. Each write sends at least one byte, so the read finds
  // data.
  for (size_t sent = 0; sent < payload.size();) {
    const ssize_t n = ::write(client, payload.data() + sent, payload.size() - sent);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
    char buf[65536];
    const ssize_t r = ::read(server, buf, sizeof buf);
    ASSERT_GT(r, 0);
    received += static_cast<size_t>(r);
  }
  ::close(client);
  ::close(server);
  std::map<std::string, std::vector<double>> cycle = Cycle(*in);
  ASSERT_TRUE(cycle.count("lo"));
  // A lower bound only, since packet headers and other loopback traffic are counted too. Loopback
  // receives what it transmits, hence the same bound for both directions.
  EXPECT_GE(cycle["lo"][0], static_cast<double>(payload.size()));  // received bytes
  EXPECT_GE(cycle["lo"][4], static_cast<double>(payload.size()));  // transmitted bytes
  EXPECT_GT(cycle["lo"][1], 0);
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::netstats

/*
 * Checks texts and fields of hand-built identifiers, then generators driven by a clock the test
 * advances itself, then one generator shared by eight tasks on the default clock. Start values of
 * the sequence are random, so those tests compare neighbours instead of fixed numbers. UUIDs are
 * checked for shape and for repeats.
 */
#include "core/generator/generator.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "core/fnv.h"
#include "core/task.h"

namespace fernwick::core::generator {
namespace {

TEST(Identifiers, Texts) {
  EXPECT_EQ(ID64{0}.String(), "0000000000000");
  // Sixty-four bits fill twelve digits of five bits and leave four over; a zero bit pads them, so
  // the final 5 (0101) becomes 01010, the digit A.
  EXPECT_EQ(ID64{(int64_t{1} << 32) | (int64_t{0xAB} << 24) | 5}.String(), "000000DB0000A");
  EXPECT_EQ((ID128{1000000000, (int64_t{1} << 32) | 7}.String()), "0000001RJB500000000G00000S");
  EXPECT_EQ(ID128{}.String(), std::string(26, '0'));
}

TEST(Identifiers, Fields) {
  ID128 negative{0, static_cast<int64_t>(0xF0000000ull << 32) | 9};
  EXPECT_LT(negative.HostAndProcessSalt(), 0);
  EXPECT_EQ(negative.SequenceNum(), 9u);
  ID128 all_ones{0, -1};
  EXPECT_EQ(all_ones.SequenceNum(), 0xFFFFFFFFu);
  ID64 id{(int64_t{7} << 32) | (int64_t{0xAB} << 24) | 0x123456};
  // The salt byte comes back signed: 0xAB is 171, and 171 - 256 = -85.
  EXPECT_EQ(id.HostAndProcessSalt(), -85);
  EXPECT_EQ(id.SequenceNum(), 0x123456u);
  EXPECT_EQ(id.Time(), Time(std::chrono::seconds(7)));
  EXPECT_EQ((ID128{1500, 0}.Time()), FromUnixNanos(1500));
}

TEST(Identifiers, SaltIsFnv1OfHostAndPid) {
  char host[256] = {};
  // One byte is held back so that the zeroed buffer still ends the name.
  gethostname(host, sizeof host - 1);
  Fnv1Hash32 h;
  h.Write(host);
  const uint32_t pid = static_cast<uint32_t>(getpid());
  const char pid_bytes[4] = {static_cast<char>(pid >> 24), static_cast<char>(pid >> 16),
                             static_cast<char>(pid >> 8), static_cast<char>(pid)};
  h.Write(std::string_view(pid_bytes, 4));
  EXPECT_EQ(hostAndProcessSalt(), h.Sum());
  // The published FNV-1 (not 1a) of "a".
  Fnv1Hash32 a;
  a.Write("a");
  EXPECT_EQ(a.Sum(), 0x050c5d7eu);
}

TEST(Identifiers, SequenceWithinASecondAndRandomStartAfter) {
  ManualClock clock;
  auto g64 = NewID64Generator(clock);
  ID64 first = g64->New();
  ID64 second = g64->New();
  // The mask covers a start of 0xFFFFFF, after which the next number is 0.
  EXPECT_EQ(second.SequenceNum(), (first.SequenceNum() + 1) & 0xFFFFFF);
  EXPECT_EQ(first.Time(), std::chrono::floor<std::chrono::seconds>(clock.Now()));
  EXPECT_EQ(static_cast<uint8_t>(first.HostAndProcessSalt()), hostAndProcessSalt() & 0xFF);

  auto g128 = NewID128Generator(clock);
  ID128 a = g128->New();
  // This step has to stay inside the current second, or the next identifier would get a new random
  // start instead of the following number.
  clock.Advance(std::chrono::milliseconds(10));
  ID128 b = g128->New();
  EXPECT_EQ(b.SequenceNum(), a.SequenceNum() + 1);
  EXPECT_EQ(b.High - a.High, 10'000'000);
  EXPECT_EQ(static_cast<uint32_t>(a.HostAndProcessSalt()), hostAndProcessSalt());
  // A new second draws a new start; over a few seconds the starts are not a plain continuation.
  std::set<uint32_t> starts;
  for (int i = 0; i < 4; i++) {
    clock.Advance(std::chrono::seconds(1));
    starts.insert(g128->New().SequenceNum());
  }
  // Two draws may happen to agree, so the test asks for more than one distinct start, not four.
  EXPECT_GT(starts.size(), 1u);
}

TEST(Identifiers, ConcurrentGenerationIsUniqueAndOrdered) {
  auto g = NewID128Generator();
  constexpr int kTasks = 8, kEach = 2000;
  std::vector<std::vector<ID128>> made(kTasks);
  {
    std::vector<Task> tasks;
    for (int t = 0; t < kTasks; t++) {
      tasks.emplace_back("gen", [&, t] {
        // Each task appends to its own list, so `made` needs no lock; the lists are read only
        // after this block has ended.
        for (int i = 0; i < kEach; i++) made[t].push_back(g->New());
      });
    }
  }
  std::set<std::string> texts;
  for (const auto& list : made) {
    for (size_t i = 1; i < list.size(); i++) {
      // Within one task identifiers never go back, and their texts sort the same way.
      EXPECT_LE(list[i - 1].High, list[i].High);
      EXPECT_LT(list[i - 1].String(), list[i].String());
    }
    for (const auto& id : list) texts.insert(id.String());
  }
  EXPECT_EQ(texts.size(), size_t{kTasks * kEach});
}

TEST(Identifiers, UUID4Shape) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; i++) {
    std::string u = UUID4();
    ASSERT_EQ(u.size(), 36u);
    EXPECT_EQ(u[8], '-');
    EXPECT_EQ(u[13], '-');
    EXPECT_EQ(u[18], '-');
    EXPECT_EQ(u[23], '-');
    EXPECT_EQ(u[14], '4');
    EXPECT_NE(std::string("89ab").find(u[19]), std::string::npos);
    EXPECT_TRUE(std::all_of(u.begin(), u.end(), [](char c) { return c == '-' || isxdigit(c); }));
    seen.insert(u);
  }
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace fernwick::core::generator

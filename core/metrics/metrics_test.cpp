/*
 * Checks metrics through the public functions and the JSON report, which is parsed back or
 * searched as text. Metrics outlive the test that made them, so FreshName gives each its own name
 * and FindEntry picks entries out of a report that may hold those of other tests. Manual clocks
 * make the timer's figures exact.
 */
#include "core/metrics/metrics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "core/metrics/publisher.h"
#include "core/task.h"
#include "testing/json.h"

namespace fernwick::core::metrics {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using fernwick::testing::Json;

// The registry is the process's and never forgets a metric: each run of a test names metrics of its own (a
// test run again, or after another, finds none of them made), and looks its entries up by name.
std::string FreshName(std::string_view name) {
  static std::atomic<int> made{0};
  // One running number serves all names, so two calls never give the same name within a process,
  // even for the same stem.
  return fmt::format("{}_{}", name, made++);
}

Json FindEntry(const std::string& report, const std::string& type, const std::string& name) {
  for (const Json& e : Json::Parse(report).items()) {
    if (e["Type"] == type && e["Name"] == name) return e;
  }
  // A null value stands for "not listed", which the rate test relies on.
  return Json();
}

TEST(Metrics, OneMetricPerNameAndKind) {
  const std::string name = FreshName("m_same");
  Counter* a = GetCounter(name);
  EXPECT_EQ(a, GetCounter(name));
  // The same name as the counter's, yet a separate metric: the report must hold both entries.
  Rate* r = GetRate(name);
  a->Increment();
  r->Value(3);
  std::string report = ReportList(false);
  EXPECT_EQ(FindEntry(report, "counter", name)["Value"], 1);
  EXPECT_EQ(FindEntry(report, "rate", name)["Value"]["Count"], 1);
}

TEST(Metrics, CounterDeltas) {
  Counter* c = GetCounter(FreshName("m_deltas"));
  c->Add(5);
  c->Add(0);
  CaptureStderr();
  c->Add(-2);
  EXPECT_THAT(GetCapturedStderr(), ::testing::EndsWith(" Negative counter delta\n"));
  EXPECT_EQ(c->Get(), 5);
  // Store replaces the 5 instead of adding to it, and takes the negative value that Add refuses.
  c->Store(-7);
  EXPECT_EQ(c->Get(), -7);
}

TEST(Metrics, RateStatisticsAndReset) {
  const std::string name = FreshName("m_stats");
  Rate* r = GetRate(name);
  EXPECT_TRUE(FindEntry(ReportList(false), "rate", name).is_null());  // listed only once it has a sample
  // 5 - 3 + 10 = 12 over 3 samples gives the average of 4 expected below.
  for (int64_t v : {5, -3, 10}) r->Value(v);
  EXPECT_EQ(FindEntry(ReportList(false), "rate", name)["Value"],
            Json::Parse(R"({"Max":10,"Min":-3,"Avg":4,"Count":3,"Sum":12})"));
  r->Reset();
  EXPECT_TRUE(FindEntry(ReportList(false), "rate", name).is_null());
  r->Value(1);
  r->Value(2);
  // 3 / 2 is cut to 1, and the samples from before the reset no longer count.
  EXPECT_EQ(r->Get()->Avg, 1);
}

TEST(Metrics, TimerRecordsNanoseconds) {
  ManualClock clock;
  const std::string name = FreshName("m_timer");
  Timer* t = GetTimer(name);
  // 2 ms and 4 ms make 6,000,000 ns in all and 3,000,000 on average.
  for (auto ms : {2, 4}) {
    Deferred d = t->Start(clock);
    clock.Advance(std::chrono::milliseconds(ms));
    d.Done();
  }
  Json e = FindEntry(ReportList(false), "timer", name);
  EXPECT_EQ(e["Value"]["Count"], 2);
  EXPECT_EQ(e["Value"]["Sum"], 6000000);
  EXPECT_EQ(e["Value"]["Avg"], 3000000);
}

TEST(Metrics, ReportsInCreationOrderWithExactShapes) {
  // The names are made in the order b, a, c, so a report sorted by name would fail the comparisons
  // below.
  const std::string first = FreshName("m_order_b"), second = FreshName("m_order_a"),
                    third = FreshName("m_order_c");
  GetCounter(first)->Store(12);
  GetTimer(second)->Record(std::chrono::nanoseconds(7));
  // Never counted, but listed with 0: unlike a rate, a counter needs no sample to appear.
  GetCounter(third);
  std::string compact = ReportList(false);
  // This covers the whole report, so a metric named with a space by any earlier test in the
  // process would fail it.
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  // Doubled braces are fmt's way to write single ones.
  const size_t b = compact.find(fmt::format(R"({{"Type":"counter","Name":"{}","Value":12}})", first));
  const size_t a = compact.find(fmt::format(
      R"({{"Type":"timer","Name":"{}","Value":{{"Max":7,"Min":7,"Avg":7,"Count":1,"Sum":7}}}})", second));
  const size_t c = compact.find(fmt::format(R"({{"Type":"counter","Name":"{}","Value":0}})", third));
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_LT(a, c);

  std::string indented = ReportList(true);
  EXPECT_NE(indented.find(fmt::format(
                "  {{\n    \"Type\": \"counter\",\n    \"Name\": \"{}\",\n    \"Value\": 12\n  }}", first)),
            std::string::npos);
}

TEST(Metrics, ConcurrentCreationGivesOneMetric) {
  const std::string name = FreshName("m_concurrent");
  // Sized beforehand, so each task writes its own element and none moves the others.
  std::vector<Counter*> seen(8);
  {
    std::vector<Task> tasks;
    for (int i = 0; i < 8; i++) {
      // The index is captured by value, since the loop changes i while tasks may still be running.
      tasks.emplace_back("c", [&, i] {
        seen[i] = GetCounter(name);
        for (int j = 0; j < 1000; j++) seen[i]->Increment();
      });
    }
  }
  for (Counter* c : seen) EXPECT_EQ(c, seen[0]);
  // 8 tasks of 1000 increments each: none may be lost, whichever cells they landed in.
  EXPECT_EQ(seen[0]->Get(), 8000);
}

}  // namespace
}  // namespace fernwick::core::metrics

#include "core/metrics/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/metrics/publisher.h"
#include "core/task.h"
#include "testing/json.h"

namespace fernwick::core::metrics {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Tests share the process-wide registry, so each uses names of its own and looks entries up by name.
using fernwick::testing::Json;

Json FindEntry(const std::string& report, const std::string& type, const std::string& name) {
  for (const Json& e : Json::Parse(report).items()) {
    if (e["Type"] == type && e["Name"] == name) return e;
  }
  return Json();
}

TEST(Metrics, OneMetricPerNameAndKind) {
  Counter* a = GetCounter("m_same");
  EXPECT_EQ(a, GetCounter("m_same"));
  Rate* r = GetRate("m_same");
  a->Increment();
  r->Value(3);
  std::string report = ReportList(false);
  EXPECT_EQ(FindEntry(report, "counter", "m_same")["Value"], 1);
  EXPECT_EQ(FindEntry(report, "rate", "m_same")["Value"]["Count"], 1);
}

TEST(Metrics, CounterDeltas) {
  Counter* c = GetCounter("m_deltas");
  c->Add(5);
  c->Add(0);
  CaptureStderr();
  c->Add(-2);
  EXPECT_THAT(GetCapturedStderr(), ::testing::EndsWith(" Negative counter delta\n"));
  EXPECT_EQ(c->Get(), 5);
  c->Store(-7);
  EXPECT_EQ(c->Get(), -7);
}

TEST(Metrics, RateStatisticsAndReset) {
  Rate* r = GetRate("m_stats");
  EXPECT_TRUE(FindEntry(ReportList(false), "rate", "m_stats").is_null());  // listed only once it has a sample
  for (int64_t v : {5, -3, 10}) r->Value(v);
  EXPECT_EQ(FindEntry(ReportList(false), "rate", "m_stats")["Value"],
            Json::Parse(R"({"Max":10,"Min":-3,"Avg":4,"Count":3,"Sum":12})"));
  r->Reset();
  EXPECT_TRUE(FindEntry(ReportList(false), "rate", "m_stats").is_null());
  r->Value(1);
  r->Value(2);
  EXPECT_EQ(r->Get()->Avg, 1);
}

TEST(Metrics, TimerRecordsNanoseconds) {
  ManualClock clock;
  Timer* t = GetTimer("m_timer");
  for (auto ms : {2, 4}) {
    Deferred d = t->Start(clock);
    clock.Advance(std::chrono::milliseconds(ms));
    d.Done();
  }
  Json e = FindEntry(ReportList(false), "timer", "m_timer");
  EXPECT_EQ(e["Value"]["Count"], 2);
  EXPECT_EQ(e["Value"]["Sum"], 6000000);
  EXPECT_EQ(e["Value"]["Avg"], 3000000);
}

TEST(Metrics, ReportsInCreationOrderWithExactShapes) {
  GetCounter("m_order_b")->Store(12);
  GetTimer("m_order_a")->Record(std::chrono::nanoseconds(7));
  GetCounter("m_order_c");
  std::string compact = ReportList(false);
  EXPECT_EQ(compact.find_first_of(" \n"), std::string::npos);
  const size_t b = compact.find(R"({"Type":"counter","Name":"m_order_b","Value":12})");
  const size_t a = compact.find(
      R"({"Type":"timer","Name":"m_order_a","Value":{"Max":7,"Min":7,"Avg":7,"Count":1,"Sum":7}})");
  const size_t c = compact.find(R"({"Type":"counter","Name":"m_order_c","Value":0})");
  ASSERT_NE(b, std::string::npos);
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(c, std::string::npos);
  EXPECT_LT(b, a);
  EXPECT_LT(a, c);

  std::string indented = ReportList(true);
  EXPECT_NE(
      indented.find("  {\n    \"Type\": \"counter\",\n    \"Name\": \"m_order_b\",\n    \"Value\": 12\n  }"),
      std::string::npos);
}

TEST(Metrics, ConcurrentCreationGivesOneMetric) {
  std::vector<Counter*> seen(8);
  {
    std::vector<Task> tasks;
    for (int i = 0; i < 8; i++) {
      tasks.emplace_back("c", [&, i] {
        seen[i] = GetCounter("m_concurrent");
        for (int j = 0; j < 1000; j++) seen[i]->Increment();
      });
    }
  }
  for (Counter* c : seen) EXPECT_EQ(c, seen[0]);
  EXPECT_EQ(seen[0]->Get(), 8000);
}

}  // namespace
}  // namespace fernwick::core::metrics

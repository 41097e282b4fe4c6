/*
 * Pins down what the hashing processor does to a message: the digest text for each algorithm name
 * in the table, replacement of matches inside longer text, the fallback for unknown names, use
 * from several threads, and the live-count samples. The tests build a processor from a compiled
 * expression and an algorithm name, then call Process, which rewrites the event's message in
 * place. Captured stderr and the metric rate are process-wide, so the tests that read them begin
 * with a fresh capture or a reset.
 */
#include "pipeline/pipes/hashing/hashing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/metrics/metrics.h"
#include "testing/pipeline_fakes.h"

namespace fernwick::pipeline::pipes::hashing {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Returns a copy because the event owning the viewed bytes is destroyed when this function ends.
// The default pattern covers the whole of "abc", so for that message the result is the bare
// digest.
std::string Hash(std::string_view algorithm, std::string message, std::string_view pattern = "abc") {
  auto p = NewPipeProcessor(core::Regexp::Compile(pattern).value(), std::string(algorithm));
  EventPtr e = fakes::TextEvent(std::move(message));
  p->Process(*e);
  return std::string(e->Message.view());
}

// The digests of "abc", big-endian for checksums and FNV, in URL-safe Base64 without padding.
TEST(Hashing, EveryAlgorithm) {
  // Several names share a digest: the empty name and upper-case SHA256 give sha256, crc-32 equals
  // crc-32-ieee, and fnv-1 without a width is the 64-bit form. Without padding, a 4-byte checksum
  // takes 6 characters and an 8-byte one 11.
  const std::pair<const char*, const char*> cases[] = {
      {"md5", "kAFQmDzST7DWlj99KOF_cg"},
      {"sha1", "qZk-NkcGgWq6PiVxeFDCbJzQ2J0"},
      {"sha256", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      {"", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      {"SHA256", "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0"},
      {"sha384", "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP_W-2AhgcroefMI1i67KE0yCWn"},
      {"sha512", "3a81oZNherrMQXNJriBBMRLm-k6JqX6iCp7u5ktV05ohkpkqJ0_BqDa6PCOj_uu9RU1EI2Q86A4qmslPpUyknw"},
      {"adler-32", "Ak0BJw"},
      {"crc-32", "NSRBwg"},
      {"crc-32-ieee", "NSRBwg"},
      {"crc-32-castagnoli", "Nks_tw"},
      {"crc-32-koopman", "uiMirA"},
      {"crc-64", "N3bEIAAAAAA"},
      {"crc-64-iso", "N3bEIAAAAAA"},
      {"crc-64-ecma", "LNgJShondic"},
      {"fnv-1", "2NzKGGuvrcs"},
      {"fnv-1-64", "2NzKGGuvrcs"},
      {"fnv-1a", "5x-iGQVBV0s"},
      {"fnv-1a-64", "5x-iGQVBV0s"},
      {"fnv-1-32", "Q5wvSw"},
      {"fnv-1a-32", "GkfpCw"},
      {"fnv-1-128", "pouypDSLWCKDbbx4xq7nOw"},
      {"fnv-1a-128", "po1iLOyLWCKDbbx5d69_Ow"},
  };
  for (const auto& [algorithm, digest] : cases) EXPECT_EQ(Hash(algorithm, "abc"), digest) << algorithm;
}

TEST(Hashing, EachMatchIsReplacedAndTheRestKept) {
  EXPECT_EQ(Hash("crc-32", "user=abc, again abc.", "abc"), "user=NSRBwg, again NSRBwg.");
  EXPECT_EQ(Hash("crc-32", "no match", "abc"), "no match");
}

TEST(Hashing, UnknownNamesFallBackToSha256WithAWarning) {
  // Capturing must begin before the processor is made, because the warning is written during
  // construction, not by Process.
  CaptureStderr();
  auto p = NewPipeProcessor(core::Regexp::Compile("abc").value(), "sha-256");
  EXPECT_NE(GetCapturedStderr().find("unknown algorithm sha-256, using sha256"), std::string::npos);
  EXPECT_EQ(p->Name(), "hashing-abc-sha256");
  EventPtr e = fakes::TextEvent("abc");
  p->Process(*e);
  EXPECT_EQ(e->Message.view(), "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0");

  // A recognised name is kept as it was spelled, whereas the fallback above reports sha256 instead
  // of the name it was given.
  EXPECT_EQ(NewHashingPipe(core::Regexp::Compile("x").value(), "SHA256")->Name(), "hashing-x-SHA256");
}

TEST(Hashing, OneProcessorServesSeveralPipelinesAtOnce) {
  auto p = NewPipeProcessor(core::Regexp::Compile(R"(\w+@\w+)").value(), "sha256");
  constexpr int kTasks = 4, kLines = 500;
  auto hashed = [&](int t, int i) {
    EventPtr e = fakes::TextEvent("user" + std::to_string(t) + "@" + std::to_string(i) + " logged in");
    p->Process(*e);
    return std::string(e->Message.view());
  };
  // The expected texts are computed on one thread before the others start, so the tasks only read
  // them and any difference comes from sharing the processor.
  std::vector<std::vector<std::string>> want(kTasks);
  for (int t = 0; t < kTasks; t++) {
    for (int i = 0; i < kLines; i++) want[t].push_back(hashed(t, i));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < kTasks; t++) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) {
        if (hashed(t, i) != want[t][i]) wrong++;
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Hashing, LiveCountFollowsMakingAndClosing) {
  core::metrics::GetRate("pipe_hashing_count_rate")->Reset();  // earlier tests leave their samples
  auto a = NewPipeProcessor(core::Regexp::Compile("a").value(), "md5");
  auto b = NewPipeProcessor(core::Regexp::Compile("b").value(), "md5");
  EXPECT_TRUE(a->Close().ok());
  EXPECT_TRUE(b->Close().ok());
  EXPECT_TRUE(b->Close().ok());
  const auto live = core::metrics::GetRate("pipe_hashing_count_rate")->Get();
  ASSERT_TRUE(live);
  // The second Close of b must add no sample: if it did, Count would be 5 and Min -1.
  EXPECT_EQ(live->Count, 4);  // 1, 2, 1, 0
  EXPECT_EQ(live->Max, 2);
  EXPECT_EQ(live->Min, 0);
}

}  // namespace
}  // namespace fernwick::pipeline::pipes::hashing

/*
 * Runs Retrieve against a test HTTP server with fixed answers and checks the returned map, the log
 * text and the error state.
 */
#include "core/aws/ec2_metadata/ec2_metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/http_server.h"

namespace fernwick::core::aws::ec2_metadata {
namespace {

using fernwick::testing::HttpAnswer;
using fernwick::testing::HttpServer;

TEST(Retrieve, TrimmedValuesAndFailedPathsLeftOut) {
  HttpServer metadata;
  metadata.Answer("/latest/meta-data/instance-id", HttpAnswer::Text(200, "  i-0abc\n\n"));
  metadata.Answer("/latest/meta-data/placement/region", HttpAnswer::Text(200, "eu-west-1"));
  metadata.Answer("/latest/meta-data/missing", HttpAnswer::Text(404, "not found"));
  ::testing::internal::CaptureStdout();
  // Three paths are asked and two come back: the 404 drops "gone" but the call as a whole still
  // succeeds.
  auto values = Retrieve(metadata.url(), {{"instance", "/latest/meta-data/instance-id"},
                                          {"region", "/latest/meta-data/placement/region"},
                                          {"gone", "/latest/meta-data/missing"}});
  // Taken before the first ASSERT, which on failure would leave the test with standard output
  // still redirected.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(values.ok()) << values.error().message();
  EXPECT_EQ(*values, (std::map<std::string, std::string>{{"instance", "i-0abc"}, {"region", "eu-west-1"}}));
  EXPECT_THAT(out, ::testing::HasSubstr("failed to retrieve /latest/meta-data/missing. "));
}

TEST(Retrieve, NothingAskedNothingSent) {
  HttpServer metadata;
  auto values = Retrieve(metadata.url(), {});
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(values->empty());
  EXPECT_EQ(metadata.request_count(), 0u);
}

TEST(Retrieve, AnUnreachableServiceYieldsNoFieldsAndNoError) {
  std::string url;
  {
    // The server is destroyed at the end of this block, which leaves a well-formed URL with no
    // server behind it.
    HttpServer gone;
    url = gone.url();
  }
  ::testing::internal::CaptureStdout();
  auto values = Retrieve(url, {{"instance", "/latest/meta-data/instance-id"}});
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(values.ok());
  EXPECT_TRUE(values->empty());
  // The unclosed bracket of the IPv6 host makes the base URL itself unparsable, so the whole call
  // fails.
  EXPECT_FALSE(Retrieve("http://[::1", {{"a", "/b"}}).ok());
}

}  // namespace
}  // namespace fernwick::core::aws::ec2_metadata

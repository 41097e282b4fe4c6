// The configuration copy of the diagnostics archive: a real file loaded as the daemon loads it, encoded
// with every credential masked.
#include "cmd/diag/conf_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "configuration/load.h"
#include "testing/json.h"
#include "testing/temp_dir.h"

namespace fernwick::cmd::diag {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ConfJson, MasksEveryCredentialAndKeepsTheShape) {
  fernwick::testing::TempDir dir;
  const std::string conf = dir.Path("fernwick.conf");
  std::ofstream(conf) << "[general]\n"
                      << "dataPath = " << dir.Path("data") << "\n"
                      << "logLevel = info\n"
                      << "defaultOutput = splunk\n"
                      << "fields.team = <a&b>\n"
                      << "[general.docker]\n"
                      << "url = tcp://dockeruser:dockerpass@127.0.0.1:2375\n"
                      << "[output.splunk]\n"
                      << "url = https://hecuser:hecpass@127.0.0.1:8088/services/collector\n"
                      << "token = abc\n"
                      << "proxyUrl = http://proxyuser:proxypass@127.0.0.1:3128\n"
                      << "proxyBasicAuth = proxyuser:proxypass\n"
                      << "frequency = 1500ms\n"
                      << "batchSize = 1mb\n"
                      << "[output.splunk::other]\n"
                      << "url = http://127.0.0.1:8089/services/collector\n"
                      << "[input.files::app]\n"
                      << "path = /var/log/app\n"
                      << "match = ^app-.*\\.log$\n"
                      << "walkingInterval = 1s\n"
                      << "pollingInterval = 1s\n";
  core::Result<configuration::Configuration> loaded = configuration::GetConfiguration(conf, "", "linux", false);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();

  const std::string text = EncodeMaskedConfiguration(*loaded);
  for (const char* secret : {"dockerpass", "hecpass", "proxypass", "dockeruser", "hecuser", "proxyuser",
                             "\"abc\""}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
  }
  EXPECT_THAT(text, HasSubstr("\\u003ca\\u0026b\\u003e"));
  EXPECT_THAT(text, Not(HasSubstr("<")));
  EXPECT_EQ(text.back(), '}') << "no final line break";
  EXPECT_THAT(text, ::testing::StartsWith("{\n  \"General\": {\n    \""));

  const fernwick::testing::Json doc = fernwick::testing::Json::Parse(text);
  const fernwick::testing::Json splunk = doc["OutputSplunk"];
  EXPECT_EQ(splunk["Token"], "token-len-3");
  EXPECT_EQ(splunk["ProxyBasicAuth"], "token-len-19");
  EXPECT_EQ(splunk["Url"], "https://token-len-15@127.0.0.1:8088/services/collector");
  EXPECT_EQ(splunk["ProxyUrl"], "http://token-len-19@127.0.0.1:3128");
  EXPECT_EQ(splunk["Frequency"], 1500000000);
  EXPECT_EQ(splunk["BatchSize"], 1048576);
  EXPECT_TRUE(splunk["CaPath"].is_null()) << "an unset setting";
  // The named section inherits what it leaves unset, the token masked like the main one.
  EXPECT_EQ(doc["OutputSplunks"]["other"]["Token"], "token-len-3");
  EXPECT_EQ(doc["GeneralDocker"]["Url"], "tcp://token-len-21@127.0.0.1:2375");
  EXPECT_TRUE(doc["InputJournald"].is_null()) << "an absent section";
  EXPECT_EQ(doc["InputFiles"]["app"]["Match"], fernwick::testing::Json::Parse("{}")) << "a regular expression";
  EXPECT_EQ(doc["Diagnostics"], fernwick::testing::Json::Parse("{}")) << "an empty family";

  // Members in the record's order.
  EXPECT_EQ(doc.size(), configuration::Configuration::Descriptor().fields().size());
}

TEST(ConfJson, MasksTheUserInformationOfURLs) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://u:p@host/x?y=1@2", "https://token-len-3@host/x?y=1@2"},
      {"https://host/a@b", "https://host/a@b"},
      {"unix:///var/run/docker.sock", "unix:///var/run/docker.sock"},
      {"http://a@b@host:1", "http://token-len-3@host:1"},
      {"not a url", "not a url"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskURLUserInfo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace fernwick::cmd::diag

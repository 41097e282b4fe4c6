/*
 * Runs the CRI-O HTTP client against a fake CRI-O server on a socket in a temporary directory.
 * Each fixture test stores the answers the fake is to give, calls the client, then checks the
 * decoded result, the error counters and the requests the fake saw. The counters are looked up by
 * name and may already hold counts, so the tests compare a value taken before the call with one
 * taken after it.
 */
#include "pipeline/input/crio/client/http/client.h"

#include <gtest/gtest.h>

#include "core/metrics/metrics.h"
#include "testing/fake_crio.h"
#include "testing/temp_dir.h"

namespace fernwick::pipeline::input::crio::client::http {
namespace {

int64_t CounterValue(const std::string& name) { return core::metrics::GetCounter(name)->Get(); }

const std::string kID = "3f1c2b9a8d7e6f5a4b3c2d1e0f9a8b7c6d5e4f3a2b1c0d9e8f7a6b5c4d3e2f1a";

class CrioClientTest : public ::testing::Test {
 protected:
  CrioClientTest() : crio_(dir_.Path("crio.sock")) {
    client_ = *NewClient(crio_.url(), std::chrono::seconds(10));
  }

  // The order matters: the server's socket path comes from dir_, so the directory must be built
  // first, and it is destroyed last, after client and server are gone.
  testing::TempDir dir_;
  testing::FakeCrio crio_;
  std::shared_ptr<Client> client_;
};

TEST_F(CrioClientTest, ReadsAContainerRecordOverTheSocket) {
  crio_.PutContainer(kID, testing::FakeCrio::ContainerRecord("k8s_app_web-1_default", 4242, "/var/log/pods/x.log"));
  // This record has no pid and carries a nested member the client does not know: decoding must
  // skip the unknown one and leave Pid at 0 instead of failing.
  crio_.PutContainer("sparse", R"({"name":"sparse","unknown":{"deep":[1,2]}})");
  core::Result<ContainerInfo> info = client_->GetContainer(kID);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Pid, 4242);
  EXPECT_EQ(info->Name, "k8s_app_web-1_default");
  EXPECT_EQ(info->LogPath, "/var/log/pods/x.log");
  EXPECT_EQ(info->IP, "10.244.0.7");
  EXPECT_EQ(info->CreatedTime, 1714557605000000000LL);
  EXPECT_EQ(info->Labels.at("io.kubernetes.container.name"), "app");
  EXPECT_EQ(info->Annotations.at("io.kubernetes.container.restartCount"), "0");
  EXPECT_EQ(crio_.server().requests().back().target, "/containers/" + kID);

  core::Result<ContainerInfo> sparse = client_->GetContainer("sparse");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->Pid, 0);
  EXPECT_EQ(sparse->Name, "sparse");
}

TEST_F(CrioClientTest, CountsAMissingContainerAndABodyThatIsNoJSON) {
  crio_.PutContainer("garbled", "<html>not json</html>");
  crio_.PutContainer("wrong-type", R"({"pid":"4242"})");
  struct Case {
    std::string id;
    // The number inside the counter's name: 1 where no usable answer came, 2 where the body could
    // not be decoded.
    int counter;
    bool sent;
  };
  // "absent" was never stored, so the server answers 404. The two stored bodies arrive but fail to
  // decode, one as HTML, the other because its pid is text. The last two ids must be refused
  // before a request goes out, yet they still count as failures under counter 1.
  const Case cases[] = {
      {"absent", 1, true},
      {"garbled", 2, true},
      {"wrong-type", 2, true},
      {"../info", 1, false},
      {"", 1, false},
  };
  for (const Case& c : cases) {
    std::string name = "crio_http_client_container_error_" + std::to_string(c.counter) + "_counter";
    // Read anew for each case, because several cases raise the same counter: "absent", "../info"
    // and the empty id all add to number 1.
    int64_t before = CounterValue(name);
    size_t sent = crio_.server().request_count();
    core::Result<ContainerInfo> info = client_->GetContainer(c.id);
    EXPECT_FALSE(info.ok()) << c.id;
    EXPECT_EQ(CounterValue(name), before + 1) << c.id;
    EXPECT_EQ(crio_.server().request_count(), sent + (c.sent ? 1 : 0)) << c.id;
  }
  core::Result<ContainerInfo> absent = client_->GetContainer("absent");
  EXPECT_EQ(absent.error().http_status(), 404);
}

TEST_F(CrioClientTest, InfoProvesTheDaemonAnswersJSON) {
  EXPECT_TRUE(client_->GetInfo().ok());
  EXPECT_EQ(crio_.server().requests().back().target, "/info");
  // An empty body and plain text are both answers without JSON, so each must raise counter 2 by
  // exactly one.
  for (const std::string& body : {std::string(""), std::string("crio is fine")}) {
    crio_.SetInfo(body);
    int64_t before = CounterValue("crio_http_client_info_error_2_counter");
    EXPECT_FALSE(client_->GetInfo().ok()) << body;
    EXPECT_EQ(CounterValue("crio_http_client_info_error_2_counter"), before + 1);
  }
}

// "%zz" is no valid percent escape, so construction itself must return the error. No server is
// needed, hence no fixture.
TEST(CrioClientConstructionTest, RefusesAURLThatDoesNotParse) {
  EXPECT_FALSE(NewClient("unix://%zz", std::chrono::seconds(1)).ok());
}

}  // namespace
}  // namespace fernwick::pipeline::input::crio::client::http

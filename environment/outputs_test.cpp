// The outputs built from the Splunk sections, delivering to fake collectors over loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/http/gzip.h"
#include "core/metrics/metrics.h"
#include "environment/instance.h"
#include "pipeline/event.h"
#include "testing/fake_hec.h"

namespace fernwick::environment {
namespace {

using configuration::Configuration_OutputSplunk;
using fernwick::testing::FakeHec;

// Fills in the URL of the given collector, a fixed token that the header test compares against,
// and a 50 ms frequency. The other fields keep their defaults, so a test changes only what it is
// about. The frequency has to stay positive, because SetupOutput refuses zero.
Configuration_OutputSplunk Section(const FakeHec& hec) {
  Configuration_OutputSplunk s;
  s.Url = hec.event_url();
  s.Token = "00000000-0000-0000-0000-000000000001";
  s.Frequency = std::chrono::milliseconds(50);
  return s;
}

// A test completes instance_.Configuration, calls SetupOutput and then Send, in that order,
// because Send takes its builder from the OutputFactory that set-up prepares. GoogleTest makes a
// new fixture for each test, so the instance and its configuration do not carry over.
class OutputsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Becomes the prefix of the counter names the tests read, such as linux_output_urls_count.
    instance_.Type = "linux";
    instance_.HTTPClient = "fernwick-http-client/5.12.272.191107";
    instance_.Configuration.General.emplace();
    instance_.Configuration.General->DefaultOutput = "splunk";
  }
  // Runs after the test body has returned, when the collectors declared there are already
  // destroyed. Events therefore have to be waited for inside the body.
  void TearDown() override { instance_.ShutdownAll(); }

  // Publishes one event through a newly built output and flushes it. An empty name selects the
  // default output. The ASSERT inside leaves only this helper, so after a failed build the calling
  // test goes on and then misses its event.
  void Send(const std::string& output, const std::string& message) {
    std::shared_ptr<pipeline::PipelineOutputBuilder> builder = instance_.OutputFactory->Get(output);
    auto out = builder->Build();
    ASSERT_TRUE(out.ok());
    pipeline::Context ctx;
    ctx.OutputName = output;
    pipeline::EventAnnotations annotations;
    annotations.Source = "test";
    auto base = std::make_shared<const pipeline::EventFields>();
    (*out)->Publish(ctx, pipeline::NewEvent(core::SystemClock().Now(), annotations, base,
                                            pipeline::EventFields(), message));
    (*out)->Flush(false);
  }

  Instance instance_;
};

TEST_F(OutputsTest, SectionsDeliverWithTheirOwnHeadersAndChannels) {
  FakeHec main_hec, tenant_hec;
  instance_.Configuration.OutputSplunk = Section(main_hec);
  // Two writers make the channel comparison below meaningful: their requests must still carry one
  // channel.
  instance_.Configuration.OutputSplunk->Threads = 2;
  instance_.Configuration.OutputSplunks["tenant"] = Section(tenant_hec);
  // Switched off for this section alone, so the differing Content-Encoding headers show that
  // settings do not leak between sections.
  instance_.Configuration.OutputSplunks["tenant"].CompressionLevel = "nocompression";
  ASSERT_TRUE(instance_.SetupOutput().ok());

  Send("splunk", "one");
  Send("splunk", "two");
  Send("", "three");
  Send("splunk::tenant", "four");
  // Two events sent by name and one through the default output make 3. Waiting comes before
  // reading the requests, since writers deliver on their own time.
  ASSERT_TRUE(main_hec.WaitForEvents(3));
  ASSERT_TRUE(tenant_hec.WaitForEvents(1));
  EXPECT_EQ(tenant_hec.events()[0].event, "four");

  const auto& main_requests = main_hec.server().requests();
  const auto& tenant_requests = tenant_hec.server().requests();
  // Fatal checks, because the first element of both lists is read next.
  ASSERT_FALSE(main_requests.empty());
  ASSERT_FALSE(tenant_requests.empty());
  const auto& first = main_requests[0].headers;
  EXPECT_EQ(first.Get("Authorization"), "Splunk 00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(first.Get("User-Agent"), "fernwick-http-client/5.12.272.191107");
  EXPECT_EQ(first.Get("Accept"), "application/json");
  EXPECT_EQ(first.Get("Content-Encoding"), "gzip");  // compression is on unless switched off
  EXPECT_EQ(tenant_requests[0].headers.Get("Content-Encoding"), "");
  // One channel per section, shared by its writers.
  const std::string channel(first.Get("X-Splunk-Request-Channel"));
  // Without the length check, the comparison in the loop would also pass if the header were
  // missing from every request.
  EXPECT_EQ(channel.size(), 36u);
  for (const auto& r : main_requests) EXPECT_EQ(r.headers.Get("X-Splunk-Request-Channel"), channel);
  EXPECT_NE(tenant_requests[0].headers.Get("X-Splunk-Request-Channel"), channel);

  // The main section and the tenant section: 1 + 1 = 2.
  EXPECT_EQ(core::metrics::GetCounter("linux_output_splunk_configurations")->Get(), 2);
  EXPECT_EQ(core::metrics::GetCounter("linux_output_url_selection")->Get(), 1);
}

// The event can reach the second collector only if a writer moves on from a URL that keeps
// failing, since both URLs belong to one section.
TEST_F(OutputsTest, ServerErrorsMoveTheWritersToTheNextUrl) {
  FakeHec busy, healthy;
  Configuration_OutputSplunk s = Section(busy);
  s.Urls["1"] = healthy.event_url();
  s.UrlSelection = "round-robin";
  busy.Busy(1000);
  instance_.Configuration.OutputSplunk = s;
  ASSERT_TRUE(instance_.SetupOutput().ok());
  // Url plus the one entry in Urls gives 2.
  EXPECT_EQ(core::metrics::GetCounter("linux_output_urls_count")->Get(), 2);
  Send("splunk", "rerouted");
  ASSERT_TRUE(healthy.WaitForEvents(1));
  EXPECT_EQ(healthy.events()[0].event, "rerouted");
  // Shows that the busy collector was really tried. The number of attempts before the move is not
  // fixed, hence a lower bound.
  EXPECT_GE(busy.posts(), 1);
}

// The default decides only where unnamed events go; a configured section is still built and can be
// reached by its name.
TEST_F(OutputsTest, DevnullAsDefaultStillBuildsSplunk) {
  FakeHec hec;
  instance_.Configuration.General->DefaultOutput = "devnull";
  instance_.Configuration.OutputSplunk = Section(hec);
  ASSERT_TRUE(instance_.SetupOutput().ok());
  EXPECT_EQ(instance_.OutputFactory->Get("")->Name(), "devnull");
  EXPECT_EQ(instance_.OutputFactory->Get("splunk")->Name(), "splunk");
  Send("splunk", "kept");
  EXPECT_TRUE(hec.WaitForEvents(1));
}

// Each case puts one fault into an otherwise valid section, first the main one and then a named
// one, and expects SetupOutput to return an error both times.
TEST_F(OutputsTest, SectionsThatCannotBeBuilt) {
  struct Case {
    std::function<void(Configuration_OutputSplunk&)> change;
    // Compared as a prefix, so a case may leave off a variable tail. It must not be empty, as an
    // empty prefix would match a successful set-up too.
    std::string error;
  } cases[] = {
      {[](auto& s) { s.UrlSelection = "Random"; }, "unknown url selection Random"},
      {[](auto& s) {
         // An entry in Urls with an empty value does not count as a URL.
         s.Url = "";
         s.Urls = {{"1", ""}};
       },
       "splunk url is not specified"},
      {[](auto& s) { s.Urls["1"] = "http://127.0.0.1:9/services/collector/raw"; },
       "splunk url post path differs. /services/collector/event != /services/collector/raw"},
      {[](auto& s) { s.AckUrl = "http://127.0.0.2:9/services/collector/ack"; },
       "host and scheme does not match between splunk url and ack url: "},
      {[](auto& s) {
         // Has the same path as Url, so the post path check passes and the count is what fails:
         // Url and this entry make 2, against 1 ack URL.
         s.Urls["1"] = "http://127.0.0.1:9/services/collector/event";
         s.AckUrl = "http://127.0.0.1:9/services/collector/ack";
       },
       "every splunk url needs an ack url: 2 urls, 1 ack urls"},
      {[](auto& s) { s.Frequency = core::Duration(0); }, "frequency must be positive, have 0s"},
  };
  FakeHec hec;
  for (const Case& c : cases) {
    Instance instance;
    instance.Type = "linux";
    instance.Configuration.General.emplace();
    instance.Configuration.General->DefaultOutput = "splunk";
    instance.Configuration.OutputSplunk = Section(hec);
    c.change(*instance.Configuration.OutputSplunk);
    core::Error err = instance.SetupOutput();
    EXPECT_THAT(std::string(err.message()), ::testing::StartsWith(c.error));

    // The same fault in a named section stops start-up too, instead of sending its events elsewhere.
    Instance named;
    // The main section stays valid here, so the error can come only from the tenant section.
    named.Type = "linux";
    named.Configuration.General.emplace();
    named.Configuration.General->DefaultOutput = "splunk";
    named.Configuration.OutputSplunk = Section(hec);
    named.Configuration.OutputSplunks["tenant"] = Section(hec);
    c.change(named.Configuration.OutputSplunks["tenant"]);
    ::testing::internal::CaptureStderr();
    core::Error named_err = named.SetupOutput();
    ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(std::string(named_err.message()),
                ::testing::StartsWith("failed to create splunk output tenant. "));
    named.ShutdownAll();
  }
  // Neither a default output nor a section is set here.
  Instance none;
  none.Configuration.General.emplace();
  EXPECT_EQ(none.SetupOutput().message(), "unknown output");
}

}  // namespace
}  // namespace fernwick::environment

/*
 * Drives the multi output over a real registry whose builders record each output they make. Events
 * are published under different output names, and the recorded messages show where each one went.
 * Each test calls Initialize before publishing, because that builds the default output which
 * unnamed and failed names fall back to.
 */
#include "pipeline/output/multi/multi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pipeline/output/output_builders_testing.h"

namespace fernwick::pipeline::output::multi {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// An event whose only annotation is the output it asks for.
EventPtr To(std::string output, std::string text) {
  EventAnnotations a;
  a.Output = std::move(output);
  return NewEvent(core::Time{}, a, nullptr, EventFields(), MessageBytes(std::move(text)));
}

// Two defaults are in play: the multi output's own is "splunk", while the registry's, under the
// empty name, is def_.
class MultiOutputTest : public ::testing::Test {
 protected:
  MultiOutputTest() {
    factory_->Register("splunk", splunk_);
    factory_->Register("splunk::audit", audit_);
    factory_->Register("broken", broken_);
    multi_ = New("splunk", factory_);
  }

  // Declared before factory_, whose initializer uses it; members are initialized in declaration
  // order.
  std::shared_ptr<RecordingBuilder> def_ = std::make_shared<RecordingBuilder>("default");
  std::shared_ptr<RecordingBuilder> splunk_ = std::make_shared<RecordingBuilder>("splunk");
  // Named like splunk_ though registered as "splunk::audit", so the tests tell the two apart by
  // builder, not by name.
  std::shared_ptr<RecordingBuilder> audit_ = std::make_shared<RecordingBuilder>("splunk");
  std::shared_ptr<RecordingBuilder> broken_ =
      std::make_shared<RecordingBuilder>("broken", core::Error("no url"));
  std::shared_ptr<Factory> factory_ = NewFactory({{"", def_}});
  std::shared_ptr<Output> multi_;
};

TEST_F(MultiOutputTest, RoutesByTheExactOutputNameAndBuildsEachOnce) {
  EXPECT_EQ(multi_->Name(), "multioutput");
  ASSERT_TRUE(multi_->Initialize(BackgroundCtx()).ok());
  ASSERT_TRUE(multi_->Initialize(BackgroundCtx()).ok());
  ASSERT_EQ(splunk_->built().size(), 1u);  // the default, built once
  const auto deflt = splunk_->built()[0];

  CaptureStderr();
  // Each name doubles as the message text, so the lists below read as routing results. Repeated
  // names check that the second event reuses the first one's outcome.
  for (const char* name :
       {"", "splunk", "Splunk", "splunk::audit", "broken", "splunk::audit", "broken", "Splunk"}) {
    multi_->Publish(BackgroundCtx(), To(name, name));
  }
  // An unregistered name still builds successfully, through the registry's default builder, so
  // this event lands in def_'s output and not in `deflt`.
  multi_->Publish(BackgroundCtx(), To("nope", "n"));
  const std::string logged = GetCapturedStderr();

  EXPECT_THAT(deflt->messages(), ElementsAre("", "splunk", "broken", "broken"));
  // "Splunk" is not the default's exact name: it goes through the registry, once.
  ASSERT_EQ(splunk_->built().size(), 2u);
  EXPECT_THAT(splunk_->built()[1]->messages(), ElementsAre("Splunk", "Splunk"));
  ASSERT_EQ(audit_->built().size(), 1u);
  EXPECT_THAT(audit_->built()[0]->messages(), ElementsAre("splunk::audit", "splunk::audit"));
  ASSERT_EQ(def_->built().size(), 1u);
  EXPECT_THAT(def_->built()[0]->messages(), ElementsAre("n"));

  // A failed build is warned about once; later events of that name go to the default silently.
  const std::string warning = "failed to construct the output broken. no url";
  // Equal first and last positions mean at most one occurrence; the next check rules out none.
  EXPECT_EQ(logged.find(warning), logged.rfind(warning));
  EXPECT_THAT(logged, HasSubstr(warning));
  EXPECT_THAT(logged, HasSubstr("unknown output nope. using default"));
}

TEST_F(MultiOutputTest, FlushAndCloseReachEveryBuiltOutput) {
  ASSERT_TRUE(multi_->Initialize(BackgroundCtx()).ok());
  CaptureStderr();
  multi_->Publish(BackgroundCtx(), To("splunk::audit", "a"));
  // Leaves a null entry for "broken" in the multi output, which Flush and Close must skip. The
  // counts of 1 below also show that this fallback does not make the default flush or close twice.
  multi_->Publish(BackgroundCtx(), To("broken", "b"));
  multi_->Flush(true);
  // Ends the capture and discards the expected warning about "broken".
  GetCapturedStderr();
  const auto deflt = splunk_->built()[0];
  const auto audit = audit_->built()[0];
  EXPECT_EQ(deflt->final_flushes(), 1);
  EXPECT_EQ(audit->final_flushes(), 1);

  EXPECT_TRUE(multi_->Close().ok());
  EXPECT_EQ(deflt->closes(), 1);
  EXPECT_EQ(audit->closes(), 1);
}

TEST_F(MultiOutputTest, CloseFailuresAreOnlyLogged) {
  auto failing =
      std::make_shared<fernwick::testing::RecordingOutput>("f", nullptr, core::Error("connection reset"));
  // Hands out a ready-made output, so the test can choose one whose Close fails and keep hold of
  // it.
  struct Fixed : PipelineOutputBuilder {
    std::shared_ptr<Output> out;
    core::Result<std::shared_ptr<Output>> Build() override { return out; }
    std::string_view Name() const override { return "fixed"; }
  };
  auto fixed = std::make_shared<Fixed>();
  fixed->out = failing;
  // Registering after the multi output was made still works: it shares this factory and looks a
  // name up on the first event for it.
  factory_->Register("fixed", fixed);
  ASSERT_TRUE(multi_->Initialize(BackgroundCtx()).ok());
  // Without this event the output would not be built, and Close would not reach it.
  multi_->Publish(BackgroundCtx(), To("fixed", "x"));
  CaptureStderr();
  EXPECT_TRUE(multi_->Close().ok());
  // Close joins its closing tasks before it returns, so the warning is already written here.
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("failed to close the output. connection reset"));
  EXPECT_EQ(failing->closes(), 1);
  EXPECT_EQ(splunk_->built()[0]->closes(), 1);
}

// "splunk" is not registered here, so the registry falls back to the failing builder. The second
// call returns the stored error without building again.
TEST(MultiOutputInitTest, InitializeReturnsTheDefaultsBuildError) {
  auto f = NewFactory({{"", std::make_shared<RecordingBuilder>("default", core::Error("no token"))}});
  auto multi = New("splunk", f);
  CaptureStderr();
  EXPECT_EQ(multi->Initialize(BackgroundCtx()).message(), "no token");
  EXPECT_EQ(multi->Initialize(BackgroundCtx()).message(), "no token");
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("unknown output splunk. using default"));
}

}  // namespace
}  // namespace fernwick::pipeline::output::multi

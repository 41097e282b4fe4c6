/*
 * Exercises the error value and the value-or-error type used with it. Half and Quarter stand for
 * ordinary fallible functions: Half returns either a number or a formatted error, and Quarter
 * chains two calls through the assign-or-return macro, so the tests can see a failure pass through
 * a caller unchanged. The last test covers the misuse case, which ends the process instead of
 * returning.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "core/result.h"

namespace fernwick::core {
namespace {

TEST(Error, SuccessSentinelsAndKinds) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");

  EXPECT_EQ(Error::NoData().message(), "no data");
  EXPECT_EQ(Error::Waiting().message(), "waiting");
  EXPECT_EQ(Error::Exhausted().message(), "exhausted");
  EXPECT_TRUE(Error::NoData().IsSentinel());
  // Sentinels are compared by kind: an error that merely reads "no data" is not one.
  EXPECT_FALSE(Error("no data").Is(ErrorKind::kNoData));
  EXPECT_FALSE(Error("no data").IsSentinel());
}

TEST(Error, WrapNestsTheSentenceAndKeepsKindAndDetails) {
  // The kind is derived from ENOENT alone, since none is passed in.
  Error inner = Error::FromErrno("open /x", ENOENT);
  EXPECT_TRUE(inner.Is(ErrorKind::kNotFound));
  EXPECT_EQ(inner.message(), "open /x: No such file or directory");
  Error outer = Wrap(inner, "failed to open DB. {}", inner);
  EXPECT_EQ(outer.message(), "failed to open DB. open /x: No such file or directory");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_EQ(outer.sys_errno(), ENOENT);

  Error http = Error::Http("bad request", 400, "{\"text\":\"x\"}");
  // The inner error is passed twice: first as the source of kind, status and body, then as a
  // format argument that puts its sentence into the text.
  Error wrapped = Wrap(http, "Failed to post {}. {}", "batch", http);
  EXPECT_EQ(wrapped.message(), "Failed to post batch. bad request");
  EXPECT_EQ(wrapped.http_status(), 400);
  EXPECT_EQ(wrapped.http_body(), "{\"text\":\"x\"}");
  EXPECT_EQ(Errorf(ErrorKind::kCorrupt, "bad byte {}", 7).kind(), ErrorKind::kCorrupt);
}

Result<int> Half(int n) {
  if (n % 2) return Errorf(ErrorKind::kInvalid, "{} is odd", n);
  return n / 2;
}

Error Quarter(int n, int& out) {
  FW_ASSIGN_OR_RETURN(int half, Half(n));
  FW_ASSIGN_OR_RETURN(out, Half(half));
  return Error();
}

TEST(Result, ValueOrErrorAndTheHelperMacros) {
  Result<int> r = Half(8);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 4);
  EXPECT_TRUE(r.error().ok());
  Result<int> bad = Half(3);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "3 is odd");
  EXPECT_EQ(bad.value_or(-1), -1);

  int q = 0;
  EXPECT_TRUE(Quarter(12, q).ok());
  EXPECT_EQ(q, 3);
  // 6 halves to 3 and the second call refuses 3, so the message names the intermediate value, not
  // the argument.
  EXPECT_EQ(Quarter(6, q).message(), "3 is odd");

  Result<std::unique_ptr<int>> owned = std::make_unique<int>(5);
  // A unique_ptr can only be moved out, hence the std::move on the result.
  std::unique_ptr<int> taken = std::move(owned).value();
  EXPECT_EQ(*taken, 5);
}

TEST(ResultDeathTest, ValueOfAnErrorEndsTheProcess) {
  // The pattern is a regular expression matched against stderr, so the parentheses are escaped.
  EXPECT_EXIT({ (void)*Half(1); }, ::testing::ExitedWithCode(2), "value\\(\\) of an error");
}

}  // namespace
}  // namespace fernwick::core

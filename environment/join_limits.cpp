/*
 * Fills in the join limits that the configuration leaves at zero, each one independently of the
 * others.
 */
#include "environment/join_limits.h"

namespace fernwick::environment {
namespace {

using namespace std::chrono_literals;

constexpr core::Duration kJoinMaxInterval = 100ms;
constexpr core::Duration kJoinMaxWait = 1s;
constexpr int64_t kJoinMaxSize = 102400;

}  // namespace

// Zero, zero and 5s as interval, size and wait give 100ms, 102400 bytes and 5s. Only an exact zero
// is replaced.
JoinLimits JoinLimitsOr(core::Duration interval, core::Duration wait, core::ini::Size size) {
  return JoinLimits{
      .interval = interval != core::Duration::zero() ? interval : kJoinMaxInterval,
      .wait = wait != core::Duration::zero() ? wait : kJoinMaxWait,
      .size = size.bytes() != 0 ? static_cast<int64_t>(size.bytes()) : kJoinMaxSize,
  };
}

JoinLimits JoinLimitsOf(const configuration::Configuration& c) {
  if (!c.PipeJoin) return JoinLimitsOr({}, {}, {});
  return JoinLimitsOr(c.PipeJoin->MaxInterval, c.PipeJoin->MaxWait, c.PipeJoin->MaxSize);
}

}  // namespace fernwick::environment

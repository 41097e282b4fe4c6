/*
 * Builds one event out of many by keeping the first whole and only the message bytes of the later
 * ones, then joining them in one reserved append. The running byte total serves both the size
 * check and that reservation, so Start and Append must keep it equal to the bytes held. Release
 * empties the group, which makes it ready for the next Start.
 */
#include "pipeline/pipes/held_group.h"

namespace fernwick::pipeline::pipes {

HeldGroup::HeldGroup(std::string_view merges_counter)
    : merges_(core::metrics::GetCounter(merges_counter)),
      merged_bytes_(core::metrics::GetRate("pipe_join_merges_size_bytes_rate")),
      merged_lines_(core::metrics::GetRate("pipe_join_merges_size_lines_rate")) {}

HeldGroup::~HeldGroup() {
  if (first_) first_->GiveUpAck();
}

bool HeldGroup::EndsWithLineBreak() const {
  const std::string_view last = rest_.empty() ? first_->Message.view() : rest_.back().view();
  return !last.empty() && last.back() == '\n';
}

void HeldGroup::Start(EventPtr event, core::Time now) {
  size_ = event->Message.size();
  started_ = now;
  first_ = std::move(event);
}

void HeldGroup::Append(EventPtr event) {
  size_ += event->Message.size();
  // The acknowledgement must move over before the event is destroyed at the end of this call.
  event->HandAckTo(*first_);
  rest_.push_back(std::move(event->Message));
}

EventPtr HeldGroup::Release() {
  // A group of one goes out untouched and does not count as a merge.
  if (!rest_.empty()) {
    std::string& joined = first_->Message.mutable_string();
    joined.reserve(size_);
    for (const MessageBytes& piece : rest_) joined.append(piece.view());
    merges_->Increment();
    merged_lines_->Value(static_cast<int64_t>(rest_.size() + 1));
    merged_bytes_->Value(static_cast<int64_t>(joined.size()));
    rest_.clear();
  }
  size_ = 0;
  return std::move(first_);
}

core::Result<EventPtr> HeldGroup::OnSourceError(core::Error error, const Context& ctx, core::Time now,
                                                core::Duration wait) {
  if (empty()) return error;
  if (error.Is(core::ErrorKind::kExhausted)) return Release();
  if (error.Is(core::ErrorKind::kNoData) || error.Is(core::ErrorKind::kWaiting)) {
    // The comparison is strict: with a wait of 10s, a group started at 0s stays at 10s and goes
    // 1ns later.
    if (ctx.Closing || now > core::AddSaturating(started_, wait)) return Release();
  }
  return error;
}

}  // namespace fernwick::pipeline::pipes

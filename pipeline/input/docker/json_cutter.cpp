#include "pipeline/input/docker/json_cutter.h"

namespace fernwick::pipeline::input::docker {
namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

void JsonCutter::Reset() {
  out_.clear();
  frames_.clear();
  cut_.clear();
  in_string_ = escape_ = done_ = failed_ = skipping_ = capturing_key_ = false;
  skip_nest_ = 0;
}

void JsonCutter::Feed(std::string_view bytes) {
  for (char c : bytes) {
    if (failed_) return;
    if (skipping_) {
      Skip(c);
    } else {
      Byte(c);
    }
  }
}

bool JsonCutter::Finish(std::string_view* text) {
  if (failed_ || !done_ || in_string_) return false;
  *text = out_;
  return true;
}

void JsonCutter::Byte(char c) {
  if (in_string_) {
    out_ += c;
    const bool closes = !escape_ && c == '"';
    escape_ = !escape_ && c == '\\';
    if (closes) {
      in_string_ = false;
      if (capturing_key_) frames_.back().key_done = true;
      capturing_key_ = false;
    } else if (capturing_key_ && frames_.back().key.size() < kNameBytes) {
      frames_.back().key += c;
    }
  } else if (done_) {
    if (!IsJSONSpace(c)) failed_ = true;
    return;
  } else if (frames_.empty()) {
    if (IsJSONSpace(c)) return;
    if (c != '{') {
      failed_ = true;
      return;
    }
    out_ += c;
    frames_.push_back(Frame{.object = true});
  } else {
    Frame& top = frames_.back();
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        if (top.in_item) out_ += c;  // between items it means nothing
        break;
      case ',':
        if (top.in_item) {
          top.in_item = false;  // its comma is written when the next item begins, should one be kept
          top.has_items = true;
        } else {
          out_ += c;  // out of place: bad text stays bad
        }
        break;
      case '}':
      case ']':
        if (top.in_item) top.has_items = true;
        out_ += c;
        frames_.pop_back();
        done_ = frames_.empty();
        break;
      case '{':
      case '[':
        if (!top.in_item) BeginItem(top);
        out_ += c;
        frames_.push_back(Frame{.object = c == '{'});
        break;
      default:
        if (!top.in_item) BeginItem(top);
        out_ += c;
        if (c == '"') {
          in_string_ = true;
          capturing_key_ = top.object && !top.key_done;
        }
        break;
    }
  }
  // Room for the brackets still to close.
  if (out_.size() + frames_.size() > limit_ && !CutItem()) failed_ = true;
}

void JsonCutter::Skip(char c) {
  if (in_string_) {
    const bool closes = !escape_ && c == '"';
    escape_ = !escape_ && c == '\\';
    if (closes) {
      in_string_ = false;
      capturing_key_ = false;
    } else if (capturing_key_ && cut_.back().size() < kNameBytes) {
      cut_.back() += c;  // the name of the member left out goes on
    }
    return;
  }
  switch (c) {
    case '"':
      in_string_ = true;
      break;
    case '{':
    case '[':
      skip_nest_++;
      break;
    case '}':
    case ']':
      if (skip_nest_ > 0) {
        skip_nest_--;
        break;
      }
      skipping_ = false;
      Byte(c);  // closes the container the item was in
      break;
    case ',':
      if (skip_nest_ == 0) skipping_ = false;
      break;
    default:
      break;
  }
}

void JsonCutter::BeginItem(Frame& frame) {
  frame.in_item = true;
  frame.item_start = out_.size();
  frame.key.clear();
  frame.key_done = false;
  if (frame.has_items) out_ += ',';
}

bool JsonCutter::CutItem() {
  size_t i = frames_.size();
  while (i > 1 && !frames_[i - 1].in_item) i--;
  if (i <= 1) return false;  // a member of the object itself: what is left would be no event
  Frame& frame = frames_[i - 1];
  const bool named = frame.object && cut_.size() < kNamedCuts;
  if (named) cut_.push_back(frame.key);
  capturing_key_ = capturing_key_ && named;  // cut within its name
  out_.resize(frame.item_start);
  frame.in_item = false;
  skip_nest_ = frames_.size() - i;  // the containers inside the item, still open in the text
  frames_.resize(i);
  skipping_ = true;
  return true;
}

}  // namespace fernwick::pipeline::input::docker

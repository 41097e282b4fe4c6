#include "pipeline/input/docker/json_cutter.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace fernwick::pipeline::input::docker {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
// Items of other values than the event's own objects are kept track of, to be left out one by one, only
// from this size on: a smaller one goes with the item that holds it.
constexpr size_t kTrackedBytes = 16;
// Longer than any name of a member that stays, with its comma and quotes.
constexpr size_t kNameSlack = 16;

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether `key` is one of `names`; a key still being read (not `done`) is while it may become one.
bool OneOf(std::string_view key, bool done, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view name) {
    return done ? key == name : name.substr(0, key.size()) == key;
  });
}

}  // namespace

void JsonCutter::Reset() {
  out_.clear();
  frames_.clear();
  items_.clear();
  cut_.clear();
  names_.clear();
  seq_ = 0;
  in_string_ = escape_ = done_ = failed_ = skipping_ = capturing_key_ = false;
  skip_nest_ = 0;
  capture_ = kNone;
}

void JsonCutter::Feed(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size() && !failed_) {
    if (in_string_ && !escape_ && !capturing_key_) {
      // The plain bytes of a string (a label's value) at once, up to the hold.
      size_t stop = i;
      while (stop < bytes.size() && bytes[stop] != '"' && bytes[stop] != '\\') stop++;
      const size_t held = out_.size() + frames_.size();
      const size_t run = skipping_ ? stop - i : std::min(stop - i, held <= hold_ ? hold_ + 1 - held : 0);
      if (run > 0) {
        if (!skipping_) {
          out_.append(bytes.substr(i, run));
          Bound();
        }
        i += run;
        continue;
      }
    }
    if (skipping_) {
      Skip(bytes[i]);
    } else {
      Byte(bytes[i]);
    }
    i++;
  }
}

bool JsonCutter::Finish(std::string_view* text) {
  if (failed_ || !done_ || in_string_) return false;
  if (!Cut(limit_)) {
    failed_ = true;
    return false;
  }
  std::stable_sort(cut_.begin(), cut_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names_.clear();
  for (size_t i = 0; i < cut_.size() && i < kNamedCuts; i++) names_.push_back(std::move(cut_[i].second));
  cut_.clear();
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
    frames_.push_back(Frame{.object = true, .open = 0});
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
          EndItem(frames_.size() - 1);  // its comma is written when the next item begins, should one be kept
        } else {
          out_ += c;  // out of place: bad text stays bad
        }
        break;
      case '}':
      case ']':
        if (top.in_item) EndItem(frames_.size() - 1);
        out_ += c;
        frames_.pop_back();
        done_ = frames_.empty();
        break;
      case '{':
      case '[':
        if (!top.in_item) BeginItem(top);
        out_ += c;
        frames_.push_back(Frame{.object = c == '{', .open = out_.size() - 1});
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
  Bound();
}

void JsonCutter::Bound() {
  // Room for the brackets still to close. A member whose name is still being read may be one that stays:
  // while it may, what is held may pass the hold by a name.
  const size_t held = out_.size() + frames_.size();
  if (held > hold_ && !Cut(limit_) && held > hold_ + kNameSlack) failed_ = true;
}

void JsonCutter::Skip(char c) {
  if (in_string_) {
    const bool closes = !escape_ && c == '"';
    escape_ = !escape_ && c == '\\';
    if (closes) {
      in_string_ = false;
      capturing_key_ = false;
    } else if (capturing_key_ && cut_[capture_].second.size() < kNameBytes) {
      cut_[capture_].second += c;  // the name of the member left out goes on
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
  frame.item_seq = seq_++;
  frame.key.clear();
  frame.key_done = false;
  if (out_.size() > frame.open + 1) out_ += ',';  // an item of it is kept
}

void JsonCutter::EndItem(size_t f) {
  Frame& frame = frames_[f];
  frame.in_item = false;
  const size_t size = out_.size() - frame.item_start;
  // The items of a container that stays (the event's own objects) may each have to go.
  if ((size >= kTrackedBytes || f == 0 || Holder(f - 1)) && Droppable(f)) {
    items_.push_back(
        Item{.start = frame.item_start, .end = out_.size(), .seq = frame.item_seq, .named = frame.object});
  }
}

bool JsonCutter::Whole(size_t f) const {
  const Frame& frame = frames_[f];
  if (!frame.object || f > 2) return false;
  const std::string_view key = frame.key;
  switch (f) {
    case 0:
      return OneOf(key, frame.key_done, {"Type", "Action", "id", "time", "timeNano"});
    case 1:
      return frames_[0].key == "Actor" && OneOf(key, frame.key_done, {"ID"});
    default:
      return frames_[0].key == "Actor" && frames_[1].object && frames_[1].key == "Attributes" &&
             OneOf(key, frame.key_done, {"name", "image"});
  }
}

bool JsonCutter::Holder(size_t f) const {
  const Frame& frame = frames_[f];
  if (!frame.object || f > 1) return false;
  return f == 0 ? OneOf(frame.key, frame.key_done, {"Actor"})
                : frames_[0].key == "Actor" && OneOf(frame.key, frame.key_done, {"Attributes"});
}

bool JsonCutter::Droppable(size_t f) const {
  if (Holder(f)) return false;
  for (size_t g = 0; g <= f && g <= 2; g++) {
    if (Whole(g)) return false;
  }
  return true;
}

std::string JsonCutter::NameAt(size_t start) const {
  size_t i = start;
  if (i < out_.size() && out_[i] == ',') i++;
  std::string name;
  if (i >= out_.size() || out_[i] != '"') return name;
  bool escape = false;
  for (i++; i < out_.size() && name.size() < kNameBytes; i++) {
    const char c = out_[i];
    if (!escape && c == '"') break;
    escape = !escape && c == '\\';
    name += c;
  }
  return name;
}

bool JsonCutter::Cut(size_t target) {
  // A round may count a comma as gone that stays (when every item of a container goes).
  while (out_.size() + frames_.size() > target) {
    if (!CutRound(target)) return false;
  }
  return true;
}

bool JsonCutter::CutRound(size_t target) {
  size_t excess = out_.size() + frames_.size() - target;

  // The items that may go: those read whole, then those being read (each holding the ones after it).
  struct Candidate {
    size_t start, end;
    size_t frame;  // of an item being read; kNone for one read whole (items_[i] for candidate i)
    uint64_t seq;
    bool named;
    size_t size() const { return end - start; }
  };
  std::vector<Candidate> cands;
  cands.reserve(items_.size() + frames_.size());
  for (const Item& item : items_) cands.push_back({item.start, item.end, kNone, item.seq, item.named});
  for (size_t f = 0; f < frames_.size(); f++) {
    if (frames_[f].in_item && Droppable(f)) {
      cands.push_back({frames_[f].item_start, out_.size(), f, frames_[f].item_seq, frames_[f].object});
    }
  }
  const size_t n = cands.size();

  // Items nest: each one's parent is the nearest item holding it.
  std::vector<size_t> by_start(n);
  for (size_t i = 0; i < n; i++) by_start[i] = i;
  std::sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) {
    return cands[a].start != cands[b].start ? cands[a].start < cands[b].start : cands[a].end > cands[b].end;
  });
  std::vector<size_t> parent(n, kNone);
  std::vector<size_t> open;
  for (size_t i : by_start) {
    while (!open.empty() &&
           (cands[open.back()].end <= cands[i].start || cands[open.back()].end < cands[i].end)) {
      open.pop_back();
    }
    if (!open.empty()) parent[i] = open.back();
    open.push_back(i);
  }
  // The largest item each one holds.
  std::vector<size_t> largest_inside(n, 0);
  for (auto it = by_start.rbegin(); it != by_start.rend(); ++it) {
    const size_t p = parent[*it];
    if (p != kNone) largest_inside[p] = std::max({largest_inside[p], cands[*it].size(), largest_inside[*it]});
  }

  // The largest first; an item holding one that alone makes the room keeps its other parts.
  std::vector<size_t> by_size = by_start;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](size_t a, size_t b) { return cands[a].size() > cands[b].size(); });
  std::vector<char> chosen(n, 0);
  std::vector<char> covered(n, 0);  // held by an item chosen
  for (size_t i : by_size) {
    if (excess == 0) break;
    const size_t p = parent[i];
    covered[i] = p != kNone && (chosen[p] || covered[p]);  // a parent is larger: its lot is known
    if (covered[i] || largest_inside[i] >= excess) continue;
    chosen[i] = 1;
    // The first item of a container takes the comma of the next with it; one being read, the brackets
    // still open inside it.
    const Candidate& c = cands[i];
    const size_t gone =
        c.size() + (out_[c.start] != ',' ? 1 : 0) + (c.frame != kNone ? frames_.size() - c.frame - 1 : 0);
    excess -= std::min(excess, gone);
  }
  if (excess > 0) return false;
  for (size_t i : by_start) covered[i] = parent[i] != kNone && (chosen[parent[i]] || covered[parent[i]]);

  // The bytes that go: each run of neighbouring items chosen, and, when a run begins a container's items,
  // the comma of the item after it.
  std::vector<std::pair<size_t, size_t>> gone;
  size_t being_read = kNone;  // the frame of the item being read that goes
  for (size_t i : by_start) {
    if (!chosen[i] || covered[i]) continue;
    const Candidate& c = cands[i];
    if (c.named) {
      cut_.emplace_back(c.seq, NameAt(c.start));
      if (c.frame != kNone) capture_ = cut_.size() - 1;
    }
    if (c.frame != kNone) being_read = c.frame;
    if (!gone.empty() && gone.back().second == c.start) {
      gone.back().second = c.end;
    } else {
      gone.emplace_back(c.start, c.end);
    }
  }
  for (auto& [start, end] : gone) {
    if (out_[start] != ',' && end < out_.size() && out_[end] == ',') end++;
  }

  // Positions after the bytes gone move back by as many; one inside them goes to where they were.
  std::vector<size_t> gone_before(gone.size());  // bytes gone before each run
  for (size_t j = 1; j < gone.size(); j++) {
    gone_before[j] = gone_before[j - 1] + gone[j - 1].second - gone[j - 1].first;
  }
  const auto moved = [&](size_t pos) {
    auto it = std::upper_bound(gone.begin(), gone.end(), pos,
                               [](size_t p, const std::pair<size_t, size_t>& run) { return p < run.first; });
    if (it == gone.begin()) return pos;
    const size_t j = static_cast<size_t>(it - gone.begin()) - 1;
    return pos - gone_before[j] - (std::min(pos, gone[j].second) - gone[j].first);
  };
  size_t kept_items = 0;
  for (size_t i = 0; i < items_.size(); i++) {
    if (chosen[i] || covered[i]) continue;
    items_[kept_items++] = Item{.start = moved(items_[i].start),
                                .end = moved(items_[i].end),
                                .seq = items_[i].seq,
                                .named = items_[i].named};
  }
  items_.resize(kept_items);
  const size_t frames_kept = being_read == kNone ? frames_.size() : being_read + 1;
  for (size_t f = 0; f < frames_kept; f++) {
    frames_[f].open = moved(frames_[f].open);
    frames_[f].item_start = moved(frames_[f].item_start);
  }
  size_t w = gone.front().first;
  size_t r = w;
  for (const auto& [start, end] : gone) {
    std::memmove(out_.data() + w, out_.data() + r, start - r);
    w += start - r;
    r = end;
  }
  std::memmove(out_.data() + w, out_.data() + r, out_.size() - r);
  out_.resize(w + out_.size() - r);

  if (being_read != kNone) {
    // The rest of it is read through unkept; the name of a member cut within its name goes on.
    capturing_key_ = capturing_key_ && being_read + 1 == frames_.size() && frames_[being_read].object;
    skip_nest_ = frames_.size() - frames_kept;
    frames_.resize(frames_kept);
    frames_[being_read].in_item = false;
    skipping_ = true;
  }
  if (cut_.size() > 2 * kNamedCuts) {
    // Only the first met are told.
    const uint64_t captured = capturing_key_ ? cut_[capture_].first : 0;
    std::stable_sort(cut_.begin(), cut_.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    cut_.resize(kNamedCuts);
    if (capturing_key_) {
      capture_ = kNone;
      for (size_t i = 0; i < cut_.size(); i++) {
        if (cut_[i].first == captured) capture_ = i;
      }
      capturing_key_ = capture_ != kNone;
    }
  }
  return true;
}

}  // namespace fernwick::pipeline::input::docker

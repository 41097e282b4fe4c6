/*
 * Answers collector posts and acknowledgement polls for tests and records what was taken. A post
 * is counted, waits while posts are held, uses up one queued fault if there is one, passes the
 * token and channel checks, is unzipped and parsed object by object, and has its events and
 * acknowledgement id stored before the answer is returned. Polls then look those ids up by
 * channel. The request handlers and the test's own calls share their state under `mu_`, and
 * `changed_` wakes both tests waiting for a count and posts waiting for a release.
 */
#include "testing/fake_hec.h"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <iterator>

#include "core/http/gzip.h"

namespace fernwick::testing {
namespace {

constexpr int kIncorrectIndex = 7;

HttpAnswer Answer(int status, std::string_view text, int code) {
  return HttpAnswer::Json(status, fmt::format(R"({{"text":"{}","code":{}}})", text, code));
}

// `event_number` is written as given; the caller picks whether it counts from 0 or 1.
HttpAnswer Rejected(std::string_view text, int code, int64_t event_number) {
  return HttpAnswer::Json(
      400, fmt::format(R"({{"text":"{}","code":{},"invalid-event-number":{}}})", text, code, event_number));
}

// RejectNext may ask for a code that is not listed here; it gets the default text.
std::string_view RejectionText(int code) {
  switch (code) {
    case 5:
      return "No data";
    case 6:
      return "Invalid data format";
    case kIncorrectIndex:
      return "Incorrect index";
    case 12:
      return "Event field is required";
    case 13:
      return "Event field cannot be blank";
    case 15:
      return "Error in handling indexed fields";
    default:
      return "Rejected";
  }
}

// Checks the 8-4-4-4-12 shape alone: dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere.
bool IsGuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); i++) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

// The first pair with the name wins, and a name without "=" counts as absent. In "a=1&channel=x"
// the first pair is "a=1", four characters go, and "channel=x" then matches.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // The last pair has no "&" after it, so the length to remove is capped at what is left.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (pair.substr(0, pair.find('=')) == name && pair.find('=') != std::string_view::npos) {
      return std::string(pair.substr(pair.find('=') + 1));
    }
  }
  return "";
}

// A member's text: strings as they are, anything else as its JSON text.
std::string Text(simdjson::dom::element value) {
  std::string_view s;
  if (value.get_string().get(s) == simdjson::SUCCESS) return std::string(s);
  return simdjson::minify(value);
}

// What one posted object says, or the code that refuses it. Without `detail`, or when `keep_if` does not pass
// its "event" text, only the checks are made.
int ReadEvent(simdjson::dom::element doc, bool detail, const std::function<bool(std::string_view)>& keep_if,
              HecEvent* out) {
  simdjson::dom::object object;
  if (doc.get_object().get(object) != simdjson::SUCCESS) return 6;
  simdjson::dom::element event;
  if (object["event"].get(event) != simdjson::SUCCESS) return 12;
  std::string_view text;
  const bool is_text = event.get_string().get(text) == simdjson::SUCCESS;
  // Only a string can be blank: an object, a number or an empty array as "event" passes.
  if (is_text && text.empty()) return 13;
  // Leaves `out` untouched, so its `raw` stays empty, which is how OnEvents tells an event that
  // was left out. An "event" that is not a string is shown to `keep_if` as empty text.
  if (!detail || (keep_if && !keep_if(is_text ? text : std::string_view()))) return 0;
  out->event = Text(event);
  for (auto [name, slot] :
       {std::pair{"index", &out->index}, std::pair{"sourcetype", &out->sourcetype},
        std::pair{"source", &out->source}, std::pair{"host", &out->host}, std::pair{"time", &out->time}}) {
    simdjson::dom::element value;
    if (object[name].get(value) == simdjson::SUCCESS) *slot = Text(value);
  }
  // Kept apart from the text, so that an index sent as "" still differs from no index at all.
  out->has_index = object["index"].error() == simdjson::SUCCESS;
  simdjson::dom::object fields;
  // Absent "fields" are fine; "fields" that are there but are no object give code 15.
  if (object["fields"].get(fields) == simdjson::SUCCESS) {
    for (auto [key, value] : fields) out->fields[std::string(key)] = Text(value);
  } else if (object["fields"].error() == simdjson::SUCCESS) {
    return 15;
  }
  // The object's JSON without the whitespace between its tokens. It holds at least "{}", so a
  // filled `raw` marks an event that was read in full.
  out->raw = simdjson::minify(doc);
  return 0;
}

}  // namespace

FakeHec::FakeHec() : FakeHec(Options()) {}

// The handlers hold `this`, so the object must stay where it was built. Both JSON paths and the
// "/1.0" form share OnEvents, and with it the same faults and counts.
FakeHec::FakeHec(Options options) : options_(std::move(options)) {
  server_ = std::make_unique<HttpServer>(options_.server);
  auto on_events = [this](const HttpRequest& r) { return OnEvents(r); };
  server_->Handle(std::string(kEventPath), on_events);
  server_->Handle(std::string(kEventPath) + "/1.0", on_events);
  server_->Handle(std::string(kRawlessPath), on_events);
  server_->Handle(std::string(kAckPath), [this](const HttpRequest& r) { return OnAck(r); });
}

// Held posts are woken before the server is stopped; otherwise their handlers would go on waiting
// for a Release that can no longer come.
FakeHec::~FakeHec() {
  {
    // Set under the lock, so that a post cannot check the flag, miss the change and then sleep
    // through the notification.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_->Stop();
}

// The member comes in by reference and is copied while the lock is held, so the caller gets a
// snapshot that later posts do not change.
template <typename T>
T FakeHec::Read(const T& member) const {
  std::lock_guard<std::mutex> lock(mu_);
  return member;
}

// The condition is checked again under the lock at each wake-up and once more at the limit, so
// false means that the count was still below `n` when time ran out. The counts passed here only
// grow, so a reached count stays reached.
template <typename T>
bool FakeHec::WaitAtLeast(const T& member, T n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return member >= n; });
}

std::vector<HecEvent> FakeHec::events() const { return Read(events_); }

// `keep` runs with `mu_` held, so it must not call this object's other methods that lock: the
// mutex is not recursive.
std::vector<HecEvent> FakeHec::events(const std::function<bool(const HecEvent&)>& keep) const {
  std::vector<HecEvent> out;
  std::lock_guard lock(mu_);
  for (const HecEvent& e : events_) {
    if (keep(e)) out.push_back(e);
  }
  return out;
}

// The filtered events are copies already, so their texts can be moved out without touching what is
// stored.
std::vector<std::string> FakeHec::messages(const std::function<bool(const HecEvent&)>& keep) const {
  std::vector<std::string> out;
  for (HecEvent& e : events(keep)) out.push_back(std::move(e.event));
  return out;
}

size_t FakeHec::event_count() const { return Read(event_count_); }
int FakeHec::posts() const { return Read(posts_); }
int FakeHec::ack_requests() const { return Read(ack_requests_); }

bool FakeHec::WaitForEvents(size_t n, std::chrono::milliseconds limit) const {
  return WaitAtLeast(event_count_, n, limit);
}
bool FakeHec::WaitForPosts(int n, std::chrono::milliseconds limit) const {
  return WaitAtLeast(posts_, n, limit);
}
bool FakeHec::WaitForAckRequests(int n, std::chrono::milliseconds limit) const {
  return WaitAtLeast(ack_requests_, n, limit);
}

void FakeHec::Queue(Fault fault, int times) {
  std::lock_guard<std::mutex> lock(mu_);
  // A count of zero must not get in: OnEvents decrements first and removes the fault at exactly 0,
  // so it would go to -1 and stay at the front.
  if (times > 0) faults_.emplace_back(std::move(fault), times);
}

void FakeHec::Busy(int times) { Queue({.kind = Fault::kBusy}, times); }

// A post that has already picked up its fault works on its own copy and still carries it out.
void FakeHec::ClearFaults() {
  std::lock_guard<std::mutex> lock(mu_);
  faults_.clear();
}

void FakeHec::RejectNext(int64_t event_number, int code) {
  Queue({.kind = Fault::kReject, .event_number = event_number, .code = code}, 1);
}

void FakeHec::AnswerNext(int status, std::string body, int times) {
  Queue({.kind = Fault::kAnswer, .status = status, .body = std::move(body)}, times);
}

void FakeHec::DropNext(int times) { Queue({.kind = Fault::kDrop}, times); }

void FakeHec::SlowNext(std::chrono::milliseconds delay, int times) {
  Queue({.kind = Fault::kSlow, .delay = delay}, times);
}

void FakeHec::Hold() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
}

void FakeHec::Release() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = false;
  }
  // Tests and posts wait on the same condition variable for different things, so all of them are
  // woken and each checks its own condition.
  changed_.notify_all();
}

// Affects only ids issued from now on; those issued before stay confirmed.
void FakeHec::HoldAcks() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_acks_ = true;
}

void FakeHec::ReleaseAcks() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_acks_ = false;
  // An id is confirmed once it is issued and no longer in this map, so clearing it confirms all
  // channels at once. Clients learn of it at their next poll.
  unconfirmed_.clear();
}

// Returns nothing when the request passes. `channel` is set only once the token is accepted, and
// the header wins over the query. Reads only the constant options, so it needs no lock.
std::optional<HttpAnswer> FakeHec::Check(const HttpRequest& request, std::string* channel) const {
  std::string_view auth = request.headers.Get("Authorization");
  if (!request.headers.Has("Authorization")) return Answer(401, "Token is required", 2);
  constexpr std::string_view kScheme = "Splunk ";
  if (auth.substr(0, kScheme.size()) != kScheme) return Answer(401, "Invalid authorization", 3);
  // Reached only when the scheme matched in full, so the offset lies within the text.
  if (auth.substr(kScheme.size()) != options_.token) return Answer(403, "Invalid token", 4);
  *channel = request.headers.Has("X-Splunk-Request-Channel")
                 ? std::string(request.headers.Get("X-Splunk-Request-Channel"))
                 : QueryValue(request.query, "channel");
  if (options_.ack && channel->empty()) return Answer(400, "Data channel is missing", 10);
  // Without acknowledgement a channel may be left out, but one that is sent must still be well
  // formed.
  if (!channel->empty() && !IsGuid(*channel)) return Answer(400, "Invalid data channel", 11);
  return std::nullopt;
}

HttpAnswer FakeHec::OnEvents(const HttpRequest& request) {
  // Answered before anything is counted, so it neither waits for Release nor uses up a fault.
  if (request.method == "OPTIONS") {
    std::string channel;
    if (std::optional<HttpAnswer> refused = Check(request, &channel)) return *refused;
    return HttpAnswer::Text(200, "").WithHeader("Allow", "OPTIONS, POST");
  }
  std::optional<Fault> fault;
  int post;
  {
    std::unique_lock<std::mutex> lock(mu_);
    post = ++posts_;
    // Notified before the wait below, so that WaitForPosts can return while the post is still
    // held.
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_ || stopping_; });
    if (stopping_) return HttpAnswer::Drop();
    if (!faults_.empty()) {
      // Copied, since it is used after the lock is gone and the queue may change by then. After
      // Busy(2) the first post takes the count to 1, and the second takes it to 0 and removes the
      // entry.
      fault = faults_.front().first;
      if (--faults_.front().second == 0) faults_.pop_front();
    }
  }
  // Busy, fixed answers and drops end the post here, before the token is looked at and with no
  // event taken. Slow and reject need the normal handling first and are applied further down.
  if (fault) {
    switch (fault->kind) {
      case Fault::kBusy:
        return Answer(503, "Server is busy", 9);
      case Fault::kAnswer: {
        HttpAnswer a = HttpAnswer::Text(fault->status, fault->body);
        a.headers = {{"Content-Type", "text/html"}};
        return a;
      }
      case Fault::kDrop:
        return HttpAnswer::Drop();
      case Fault::kSlow:
      case Fault::kReject:
        break;
    }
  }
  std::string channel;
  if (std::optional<HttpAnswer> refused = Check(request, &channel)) return *refused;

  std::string body = request.body;
  if (request.headers.Get("Content-Encoding") == "gzip") {
    core::Result<std::string> plain = core::http::GzipDecompress(body);
    if (!plain.ok()) return Rejected(RejectionText(6), 6, 0);
    body = std::move(*plain);
  }
  // A body of whitespace alone has no event to name, so this answer carries no event number.
  if (body.find_first_not_of(" \t\r\n") == std::string::npos) return Answer(400, "No data", 5);

  // The events up to the first bad one, which the answer names.
  const bool detail = options_.keep_events || !options_.indexes.empty();
  std::vector<HecEvent> taken;
  std::vector<size_t> taken_at;  // the place in the post of each event in `taken`
  size_t count = 0;              // events taken, kept in `taken` when detailed and not left out
  int code = 0;
  int64_t bad = 0;
  // One parser for each connection's thread: a batch parser holds buffers of several MiB, and making and
  // freeing them at every post made some answers take half a second under the sanitizers, enough to hold
  // up a daemon that waits for an acknowledgement.
  thread_local simdjson::dom::parser parser;
  simdjson::padded_string padded(body);
  simdjson::dom::document_stream stream;
  // The batch must hold the largest single document. Making it at least as long as the whole body
  // lets one huge event through.
  if (parser.parse_many(padded, std::max<size_t>(padded.size(), simdjson::dom::DEFAULT_BATCH_SIZE))
          .get(stream) != simdjson::SUCCESS) {
    code = 6;
  } else {
    for (auto it = stream.begin(); it != stream.end(); ++it) {
      simdjson::dom::element doc;
      HecEvent event;
      if ((*it).get(doc) != simdjson::SUCCESS) {
        code = 6;
      } else {
        code = ReadEvent(doc, detail, options_.keep_if, &event);
      }
      if (code == 0 && event.has_index && !options_.indexes.empty() &&
          std::find(options_.indexes.begin(), options_.indexes.end(), event.index) ==
              options_.indexes.end()) {
        code = kIncorrectIndex;
      }
      // `count` is not raised for the bad event, so it is left at that event's place counted from
      // 0.
      if (code != 0) break;
      count++;
      if (!detail || event.raw.empty()) continue;  // not read: left out
      event.channel = channel;
      event.post = post;
      taken.push_back(std::move(event));
      taken_at.push_back(count - 1);
    }
    // An object cut off at the end can finish the loop without an error and shows only in the
    // bytes left over. For {"event":"a"}{"event": the count is 1, and the answer names event 1
    // with code 6.
    if (code == 0 && stream.truncated_bytes() > 0) code = 6;
  }
  bad = static_cast<int64_t>(count);
  // A real error in the post takes precedence over the queued one. With RejectNext(3, 6) and five
  // good events, `bad` and `count` become 3 and the events at 4 and 3 are taken back; with only
  // two events both stay and the number is 2.
  if (code == 0 && fault && fault->kind == Fault::kReject) {
    code = fault->code;
    bad = std::min<int64_t>(fault->event_number, bad);
    count = static_cast<size_t>(bad);
    // Goes by the place in the post, not by the size of `taken`, which is shorter when events were
    // left out.
    while (!taken_at.empty() && taken_at.back() >= count) {
      taken.pop_back();
      taken_at.pop_back();
    }
  }

  int64_t ack_id = -1;
  {
    // Stored before the answer goes out, so WaitForEvents can return before the client has its
    // reply.
    std::lock_guard<std::mutex> lock(mu_);
    event_count_ += count;
    // No reserve to the exact size: that would move every event kept so far at each post.
    if (options_.keep_events) std::move(taken.begin(), taken.end(), std::back_inserter(events_));
    // A refused post gets no id, so the ids of a channel run on without gaps.
    if (code == 0 && options_.ack) {
      ack_id = next_ack_id_[channel]++;
      issued_[channel].insert(ack_id);
      if (hold_acks_) unconfirmed_[channel].insert(ack_id);
    }
  }
  changed_.notify_all();

  HttpAnswer answer;
  if (code != 0) {
    // When the second event has the wrong index, `bad` is 1 and the answer says 2.
    answer = Rejected(RejectionText(code), code, code == kIncorrectIndex ? bad + 1 : bad);
  } else if (ack_id >= 0) {
    answer = HttpAnswer::Json(200, fmt::format(R"({{"text":"Success","code":0,"ackId":{}}})", ack_id));
  } else {
    answer = Answer(200, "Success", 0);
  }
  // The events are already stored at this point; only the answer is late.
  if (fault && fault->kind == Fault::kSlow) answer.delay = fault->delay;
  return answer;
}

// The request is counted before the checks, so refused ones count too.
HttpAnswer FakeHec::OnAck(const HttpRequest& request) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ack_requests_++;
  }
  changed_.notify_all();
  std::string channel;
  if (std::optional<HttpAnswer> refused = Check(request, &channel)) return *refused;
  if (!options_.ack) return Answer(400, "ACK is disabled", 14);
  if (channel.empty()) return Answer(400, "Data channel is missing", 10);

  simdjson::dom::parser parser;
  simdjson::dom::array ids;
  // A failure at any step of the chain, be it bad JSON, no "acks" or no array, comes out at the
  // final get.
  if (parser.parse(request.body).at_key("acks").get_array().get(ids) != simdjson::SUCCESS) {
    return Answer(400, "Invalid data format", 6);
  }
  std::string out = R"({"acks":{)";
  bool first = true;
  // Held over the whole loop, so that one answer shows all ids at the same moment.
  std::lock_guard<std::mutex> lock(mu_);
  for (simdjson::dom::element id : ids) {
    int64_t n;
    if (id.get_int64().get(n) != simdjson::SUCCESS) return Answer(400, "Invalid data format", 6);
    // With 0 and 1 issued and 1 held, asking for 0, 1 and 2 gives true, false, false: an id that
    // was not issued on this channel is answered as unconfirmed, not as an error.
    const bool confirmed = issued_[channel].count(n) > 0 && unconfirmed_[channel].count(n) == 0;
    out += fmt::format("{}\"{}\":{}", first ? "" : ",", n, confirmed ? "true" : "false");
    first = false;
  }
  out += "}}";
  return HttpAnswer::Json(200, out);
}

// The map's keys are views into `delivered`, which outlives them here. For delivered a, a, b and
// wanted a, c, the result is c missing and one repeat; b is ignored, as nobody asked for it.
Delivery CompareDelivery(const std::vector<std::string>& delivered, const std::vector<std::string>& wanted) {
  std::map<std::string_view, size_t> times;
  for (const std::string& text : delivered) times[text]++;
  Delivery d;
  for (const std::string& text : wanted) {
    auto it = times.find(text);
    if (it == times.end()) {
      d.missing.push_back(text);
    } else {
      d.repeated += it->second - 1;
    }
  }
  return d;
}

}  // namespace fernwick::testing

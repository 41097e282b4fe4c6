// FakeHec: a Splunk HTTP Event Collector for tests, on the HttpServer kit, speaking the collector's public
// protocol.
//
//   testing::FakeHec hec({.token = "t0k3n", .ack = true});
//   ... point a client at hec.url() with "Authorization: Splunk t0k3n" and a channel header,
//       post to FakeHec::kEventPath, ask FakeHec::kAckPath ...
//   hec.WaitForEvents(3);
//   EXPECT_EQ(hec.events()[0].event, "hello");
//   hec.Busy(2);                    // the next two posts answer 503, code 9
//   hec.RejectNext(3, 6);           // the next post is refused at its event 3 (counted from 0)
//
// Events: the body (gzip-decoded when Content-Encoding says so) is a run of JSON objects, parsed with a
// real JSON parser. The events before a bad one are taken, the bad one and the rest are not, and the answer
// names the bad one: 400 with "code" 6 (not JSON), 12 (no "event"), 13 (blank "event") or 7 (an index the
// token may not write to, when `indexes` is set) and "invalid-event-number". For code 7 that number counts
// from 1, as the writer expects; for the others from 0. Success is {"text":"Success","code":0}, plus
// "ackId" when acknowledgement is on.
//
// OPTIONS on an event endpoint passes the same checks and answers 200 without a body; it is no post.
//
// Checks: the token ("Authorization: Splunk <token>": 401 code 2 when missing, 401 code 3 when not in that
// form, 403 code 4 when wrong) and, with acknowledgement on, the channel ("X-Splunk-Request-Channel" or the
// "channel" query, a GUID: 400 code 10 when missing, 11 when malformed). An empty body answers 400 code 5.
//
// Acknowledgement: POST {"acks":[ids]} to kAckPath answers {"acks":{"<id>":bool}}; ids are counted per
// channel from 0 and are confirmed at once, unless HoldAcks keeps them unconfirmed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "testing/http_server.h"

namespace fernwick::testing {

// One event as the collector took it.
struct HecEvent {
  std::string raw;    // the object as posted
  std::string event;  // "event": a string as it is, anything else as its JSON text
  // Routing members; empty when absent. A number is given as its JSON text.
  std::string index, sourcetype, source, host, time;
  bool has_index = false;
  // "fields": strings as they are, anything else (arrays, numbers) as its JSON text.
  std::map<std::string, std::string> fields;
  std::string channel;  // the post's channel, empty when none
  int post = 0;         // the post that carried it, counted from 1
};

// How texts that should each have been delivered were: those that never came, and how many came more than
// once (a restart or a replaced pipeline reads again what was not acknowledged; that is allowed, a loss is
// not).
struct Delivery {
  std::vector<std::string> missing;  // in the order wanted
  size_t repeated = 0;               // deliveries beyond the first of each text
};
Delivery CompareDelivery(const std::vector<std::string>& delivered, const std::vector<std::string>& wanted);

// The token a FakeHec takes unless told another.
inline constexpr char kHecToken[] = "00000000-0000-0000-0000-000000000001";

class FakeHec {
 public:
  static constexpr std::string_view kEventPath = "/services/collector/event";
  static constexpr std::string_view kRawlessPath = "/services/collector";  // also takes JSON events
  static constexpr std::string_view kAckPath = "/services/collector/ack";

  struct Options {
    std::string token = kHecToken;
    bool ack = false;                  // indexer acknowledgement: answers carry "ackId"; a channel is needed
    std::vector<std::string> indexes;  // the indexes the token may write to; empty: any
    bool keep_events = true;           // false: count events without keeping them (benchmarks)
    // When set, of the events kept only those whose "event" text it passes are read beyond the checks and
    // kept; the others are counted (a flood of megabyte events need not stay in memory).
    std::function<bool(std::string_view event)> keep_if;
    HttpServer::Options server;  // TLS, a Unix socket, the request log
  };

  FakeHec();
  explicit FakeHec(Options options);
  ~FakeHec();
  FakeHec(const FakeHec&) = delete;
  FakeHec& operator=(const FakeHec&) = delete;

  // "http://127.0.0.1:<port>" (or https, or unix://).
  std::string url() const { return server_->url(); }
  std::string event_url() const { return url() + std::string(kEventPath); }
  std::string ack_url() const { return url() + std::string(kAckPath); }
  // Every request, in order (bodies as sent, so still compressed).
  HttpServer& server() { return *server_; }

  // The events taken, in the order they arrived.
  std::vector<HecEvent> events() const;
  // Those that pass `keep`, in the order they arrived, and their "event" texts alone.
  std::vector<HecEvent> events(const std::function<bool(const HecEvent&)>& keep) const;
  std::vector<std::string> messages(const std::function<bool(const HecEvent&)>& keep) const;
  size_t event_count() const;
  bool WaitForEvents(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Posts to the event endpoint, answered or not.
  int posts() const;
  bool WaitForPosts(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Acknowledgement requests received.
  int ack_requests() const;
  bool WaitForAckRequests(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  // Faults, each for the next posts to the event endpoint, in the order they were asked for.
  void Busy(int times = 1);                         // 503 {"text":"Server is busy","code":9}
  void RejectNext(int64_t event_number, int code);  // 400 naming that event; the events before it are taken
  void AnswerNext(int status, std::string body, int times = 1);   // any answer, such as a proxy's HTML page
  void DropNext(int times = 1);                                   // close the connection without an answer
  void SlowNext(std::chrono::milliseconds delay, int times = 1);  // answer normally after a delay
  // Forgets the faults not yet used up: the next posts are answered as usual.
  void ClearFaults();
  // Posts wait, unanswered and untaken, until Release (or the fake stops).
  void Hold();
  void Release();

  // Acknowledgement ids stay unconfirmed while held, then are confirmed.
  void HoldAcks();
  void ReleaseAcks();

 private:
  struct Fault {
    enum Kind { kBusy, kReject, kAnswer, kDrop, kSlow } kind;
    int64_t event_number = 0;
    int code = 0;
    int status = 0;
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  HttpAnswer OnEvents(const HttpRequest& request);
  HttpAnswer OnAck(const HttpRequest& request);
  // The token and channel checks; an error answer, or nothing with the channel.
  std::optional<HttpAnswer> Check(const HttpRequest& request, std::string* channel) const;
  void Queue(Fault fault, int times);
  template <typename T>
  T Read(const T& member) const;
  template <typename T>
  bool WaitAtLeast(const T& member, T n, std::chrono::milliseconds limit) const;

  const Options options_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<HecEvent> events_;
  size_t event_count_ = 0;
  int posts_ = 0;
  int ack_requests_ = 0;
  std::deque<std::pair<Fault, int>> faults_;  // each fault with the posts it still answers
  bool hold_ = false;
  bool stopping_ = false;
  bool hold_acks_ = false;
  std::map<std::string, int64_t> next_ack_id_;            // per channel
  std::map<std::string, std::set<int64_t>> unconfirmed_;  // per channel, while acks are held
  std::map<std::string, std::set<int64_t>> issued_;       // per channel
  std::unique_ptr<HttpServer> server_;                    // last: its tasks call into the members above
};

}  // namespace fernwick::testing

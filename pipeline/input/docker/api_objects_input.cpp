/*
 * Polls one Docker API path and turns the answer into events. Next hands out queued events one per
 * call; when the queue is empty and no cycle is open, StartCycle fetches the listing and queues
 * one event per array element, or one for an answer that is no array. With a second path set,
 * Inspect first swaps each element for the answer of its own request and falls back to the element
 * when that fails. A cycle that gave events ends with one "no data", and a closing pipeline gets
 * "exhausted". The queue and the cycle flag carry this state from call to call without a lock.
 */
#include "pipeline/input/docker/api_objects_input.h"

#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/http/reader.h"
#include "core/log/log.h"
#include "core/regexp.h"
#include "pipeline/event.h"
#include "pipeline/input/docker/client/http/client.h"
#include "pipeline/input/docker/engine_wait.h"
#include "pipeline/input/docker/raw_json.h"
#include "pipeline/input/json_member.h"

namespace fernwick::pipeline::input::docker {
namespace {

// A placeholder of the second request's path: "{{.Id}}".
const core::Regexp& reInspect() {
  // Compiled once, on first use. Text in braces with other characters, such as "{{.My-Key}}", does
  // not match and stays in the path as written.
  static const core::Regexp re = *core::Regexp::Compile(R"(\{\{[a-zA-Z0-9_.+]+\}\})");
  return re;
}

// A value from the daemon that goes into a request path must stay one path segment: the client cleans
// the path, so "/" or a dot segment would lead the request to another endpoint.
bool IsPathSegment(std::string_view value) {
  // Only a whole value of "." or ".." is a dot segment: "..a" and "sha256:ab" pass, while "a/b"
  // and an empty value do not.
  return !value.empty() && value != "." && value != ".." && value.find('/') == std::string_view::npos;
}

class apiObjectsInput final : public pipeline::Input {
 public:
  // annotations is copied into annotations_ and then moved into origin_. Members are initialized
  // in the order they are declared, so annotations_ must stay declared before origin_, or it would
  // copy an object already moved from.
  apiObjectsInput(EventAnnotations annotations, EventFields fields, std::shared_ptr<client::Client> client,
                  core::Duration interval, std::string api_version, std::string path, std::string inspect_path,
                  std::string query, core::Clock& clock)
      : annotations_(std::make_shared<const EventAnnotations>(annotations)),
        client_(std::move(client)),
        interval_(interval),
        apiVersion_(std::move(api_version)),
        path_(std::move(path)),
        inspectPath_(std::move(inspect_path)),
        query_(std::move(query)),
        origin_(NewOrigin(std::move(annotations), std::make_shared<const EventFields>(std::move(fields)))),
        clock_(clock) {}

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    auto conf = std::make_shared<PipelineConfiguration>();
    conf->Polling = interval_;
    conf->MaxPolling = interval_;
    conf->Annotations = annotations_;
    return std::shared_ptr<const PipelineConfiguration>(std::move(conf));
  }

  std::string_view Name() const override { return "api_objects"; }

  core::Result<EventPtr> Next(const Context& ctx) override {
    // Checked before the queue, so events still waiting are dropped and not delivered once the
    // pipeline closes.
    if (ctx.Closing) {
      events_.clear();
      in_cycle_ = false;
      return core::Error::Exhausted();
    }
    if (!events_.empty()) {
      EventPtr event = std::move(events_.front());
      events_.pop_front();
      return event;
    }
    // The queue has just run dry: report "no data" once, without a request. With three elements,
    // call 1 fetches and returns the first, calls 2 and 3 return the others, call 4 lands here,
    // and call 5 fetches again.
    if (in_cycle_) {
      in_cycle_ = false;
      return core::Error::NoData();
    }
    StartCycle();
    // A failed request or an empty array leaves nothing queued. in_cycle_ stays false, so this "no
    // data" already ends the cycle and the next call asks the daemon again.
    if (events_.empty()) return core::Error::NoData();
    in_cycle_ = true;
    EventPtr event = std::move(events_.front());
    events_.pop_front();
    return event;
  }

 private:
  // One GET, its body read and decoded; `text` keeps the body. Logs failures with `level` as `what`.
  core::Error Fetch(std::string_view path, std::string_view query, std::string* text, nlohmann::json* doc,
                    const core::log::L& level);
  void StartCycle();
  // The element, or the answer of its second request.
  std::string Inspect(std::string_view element);

  const std::shared_ptr<const EventAnnotations> annotations_;
  const std::shared_ptr<client::Client> client_;
  const core::Duration interval_;
  const std::string apiVersion_;
  const std::string path_;
  const std::string inspectPath_;
  const std::string query_;
  OriginHolder origin_;
  core::Clock& clock_;

  std::deque<EventPtr> events_;
  // True from the first event of a cycle until the "no data" that closes it.
  bool in_cycle_ = false;
  // Gives the log level for failures that mean the engine is still awaited. As a member it lasts
  // across cycles, and both kinds of request share it.
  EngineWait engineWait_;
};

// Both requests of a cycle go through here. On failure the error is already logged when it
// returns, so callers only choose their fallback; text is written on success alone.
core::Error apiObjectsInput::Fetch(std::string_view path, std::string_view query, std::string* text,
                                   nlohmann::json* doc, const core::log::L& level) {
  // Canceled: the daemon stops, and its requests to the engine gave way (the request, or its body).
  const auto said = [&](const core::Error& err) -> const core::log::L& {
    return err.Is(core::ErrorKind::kCanceled) ? core::log::Debug() : level;
  };
  core::Result<client::Response> resp = client_->GetAPIRequest(apiVersion_, path, query);
  if (!resp.ok()) {
    // An awaited engine is tested first and takes its level from engineWait_; other errors use the
    // caller's level, or debug when canceled.
    const core::log::L& told =
        client::IsEngineAwaited(resp.error()) ? engineWait_.Level() : said(resp.error());
    told.Printf("failed to get a response {}/{}{}. {}", apiVersion_, path_, query_, resp.error());
    return resp.error();
  }
  // Starts as an empty text, which is what ParseJSON gets when the response has no reader.
  core::Result<std::string> body = std::string();
  core::Result<core::http::Reader*> reader = (*resp)->BodyReader();
  if (!reader.ok()) {
    body = reader.error();
  } else if (*reader != nullptr) {
    body = core::http::ReadAll(**reader, client::http::kMaxListingBody);
  }
  // The response is closed whether or not the read worked. A failed close is only a warning: a
  // body that was read in full is still used.
  if (core::Error err = (*resp)->Close(); !err.ok()) {
    core::log::Warn().Printf("failed to close the response for {}/{}{}. {}", apiVersion_, path_, query_, err);
  }
  core::Error err = body.error();
  // Parsing runs only after a good read, since body holds no text otherwise.
  if (err.ok()) err = ParseJSON(*body, doc, "failed to parse JSON. ");
  if (!err.ok()) {
    said(err).Printf("failed to parse response {}/{}{}. {}", apiVersion_, path_, query_, err);
    return err;
  }
  *text = std::move(*body);
  return core::Error();
}

// Sends all requests of the cycle one after another before the first event is returned: one for
// the listing and, with a second path, up to one more per element.
void apiObjectsInput::StartCycle() {
  std::string text;
  nlohmann::json doc;
  if (!Fetch(path_, query_, &text, &doc, core::log::Warn()).ok()) return;
  // Taken once, so all events of a cycle carry the same time however long the second requests
  // take.
  const core::Time now = clock_.Now();
  // An object or a single value becomes one event with the space around it trimmed. The second
  // path is not used here.
  if (!doc.is_array()) {
    events_.push_back(NewEvent(now, origin_.Share(), EventFields(), MessageBytes(std::string(TrimJSONSpace(text)))));
    return;
  }
  // Parsing has done its work by now: it showed that the text is valid JSON and an array. Letting
  // the tree go frees its memory before the second requests.
  doc = nullptr;  // the elements are taken from the text as the daemon wrote them
  // The elements are views, so text must stay alive and unchanged until the loop ends.
  for (std::string_view element : RawArrayElements(text)) {
    std::string message = inspectPath_.empty() ? std::string(element) : Inspect(element);
    events_.push_back(NewEvent(now, origin_.Share(), EventFields(), MessageBytes(std::move(message))));
  }
}

std::string apiObjectsInput::Inspect(std::string_view element) {
  nlohmann::json object;
  core::Error err = ParseJSON(element, &object);
  // An element such as 7 is valid JSON but has no members to fill a placeholder from, so it is
  // returned as it is, without a second request.
  if (err.ok() && !object.is_object()) err = core::Errorf(core::ErrorKind::kInvalid, "a JSON {} is no object", object.type_name());
  if (!err.ok()) {
    core::log::Warn().Printf("failed to unmarshal object. {}", err);
    return std::string(element);
  }
  // A placeholder that cannot be filled is copied through unchanged, and the request is still sent
  // with it in the path. When the daemon refuses that path, Fetch fails and the listed element is
  // kept.
  const std::string path = reInspect().ReplaceAllStringFunc(inspectPath_, [&object](std::string_view match,
                                                                                    std::string& out) {
    // Cuts two braces off each end: "{{.Id}}" has 7 characters, so substr(2, 3) gives ".Id".
    const std::string_view inner = match.substr(2, match.size() - 4);
    const size_t dot = inner.find('.');
    // Exactly one dot is accepted. ".Id" gives the name "Id"; ".State.Pid" has two dots and "Id"
    // has none, so both stay as written. Text before the single dot is ignored.
    if (dot == std::string_view::npos || inner.find('.', dot + 1) != std::string_view::npos) {
      core::log::Debug().Printf("only one deep path is supported");
      out += match;
      return;
    }
    const std::string name(inner.substr(dot + 1));
    auto it = object.find(name);
    if (it == object.end()) {
      core::log::Debug().Printf("cannot find a path {}", inner);
      out += match;
    } else if (!it->is_string()) {
      core::log::Debug().Printf("value of path {} is not a string", inner);
      out += match;
    } else if (const std::string& value = it->get_ref<const std::string&>(); !IsPathSegment(value)) {
      core::log::Debug().Printf("value of path {} is not one path segment", inner);
      out += match;
    } else {
      out += value;
    }
  });
  std::string text;
  nlohmann::json answer;
  // Logged at debug where the listing uses a warning: one failed element costs no event, because
  // the listed form takes its place.
  if (!Fetch(path, "", &text, &answer, core::log::Debug()).ok()) return std::string(element);
  return std::string(TrimJSONSpace(text));
}

}  // namespace

// The input gets its own clone of the fields. The clock is kept by reference and must outlive the
// input.
std::shared_ptr<pipeline::Input> NewDockerAPIObjectsInput(EventAnnotations annotations, const EventFields& fields,
                                                          std::shared_ptr<client::Client> client,
                                                          core::Duration interval, std::string api_version,
                                                          std::string path, std::string inspect_path,
                                                          std::string query, core::Clock& clock) {
  // Set before construction, so that the annotations reported by Initialize and those on the
  // events both carry the default.
  if (annotations.Type.empty()) annotations.Type = "docker_objects";
  return std::make_shared<apiObjectsInput>(std::move(annotations), fields.Clone(), std::move(client), interval,
                                           std::move(api_version), std::move(path), std::move(inspect_path),
                                           std::move(query), clock);
}

}  // namespace fernwick::pipeline::input::docker

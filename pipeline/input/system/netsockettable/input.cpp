/*
 * Turns the four socket tables into events, one for each call of Next. The first call of a cycle
 * reads all tables under one timestamp; later calls move a cursor over the results, table by
 * table, listeners before groups, until NoData ends the cycle and the call after it reads again. A
 * message is one comma-separated line: local address, local ports, remote address, remote ports,
 * name, count. Cursor, tables and the remote address's text are members that these steps share
 * without a lock, so calls of Next must not overlap.
 */
#include "pipeline/input/system/netsockettable/input.h"

#include <fmt/format.h>

#include <array>
#include <iterator>

#include "pipeline/event.h"
#include "pipeline/input/system/netsockettable/table.h"
#include "pipeline/input/system/stats.h"

namespace fernwick::pipeline::input::system::netsockettable {
namespace {

// Both the file names under path_ and the values of the protocol field. A table's position here is
// also its index in sizeCache_, tables_ and read_.
constexpr std::string_view kTables[] = {"tcp", "tcp6", "udp", "udp6"};
constexpr size_t kTableCount = std::size(kTables);

// A port range: the port alone when it is one.
void AppendPorts(std::string& out, uint16_t min, uint16_t max) {
  // 40000 and 50100 give "40000-50100"; 443 twice gives "443".
  if (min == max) {
    fmt::format_to(std::back_inserter(out), "{}", min);
  } else {
    fmt::format_to(std::back_inserter(out), "{}-{}", min, max);
  }
}

class input final : public Input {
 public:
  input(core::Duration interval, EventAnnotations annotations, std::shared_ptr<const EventFields> fields,
        std::string path, std::shared_ptr<IPResolver> resolver, bool group, core::Clock& clock)
      : interval_(interval),
        annotations_(std::make_shared<const EventAnnotations>(std::move(annotations))),
        origin_(NewOrigin(*annotations_, std::move(fields))),
        path_(std::move(path)),
        resolver_(std::move(resolver)),
        group_(group),
        clock_(clock) {}

  core::Result<std::shared_ptr<const PipelineConfiguration>> Initialize(const Context&) override {
    sizeCache_ = {};
    return IntervalConfiguration(interval_, annotations_, StreamingType::continuous);
  }

  std::string_view Name() const override { return "net_socket_table"; }

  core::Result<EventPtr> Next(const Context&) override {
    if (!inCycle_) collect();
    // The step to the next table also resets both positions, including when continue skips a table
    // that was not read. table_ itself stays put while an event is built, because MakeEvent takes
    // the protocol from it.
    for (; table_ < kTableCount; table_++, listener_ = 0, groupIndex_ = 0) {
      if (!read_[table_]) continue;
      const table& t = tables_[table_];
      if (listener_ < t.listen.size()) return Listener(t.listen.at(listener_++).second);
      if (groupIndex_ < t.groups.size()) {
        const auto& [key, g] = t.groups.at(groupIndex_++);
        return Group(key, g);
      }
    }
    inCycle_ = false;
    return core::Error::NoData();
  }

 private:
  void collect() {
    ts_ = clock_.Now();
    for (size_t i = 0; i < kTableCount; i++) {
      read_[i] =
          tables_[i].Read(path_ + "/" + std::string(kTables[i]), kTables[i], sizeCache_[i], group_, lines_);
      // A failed read keeps the sizes of the last good one for the next attempt. The order is
      // groups, then listeners.
      if (read_[i]) sizeCache_[i] = {tables_[i].groups.size(), tables_[i].listen.size()};
    }
    table_ = listener_ = groupIndex_ = 0;
    inCycle_ = true;
  }

  EventPtr Listener(const record& r) {
    std::string message;
    AppendEndpoints(message, r);
    fmt::format_to(std::back_inserter(message), "{},{},{}", r.localPort, remote_, r.remotePort);
    AppendName(message);
    message.append(",1");
    return MakeEvent(r.state, std::move(message));
  }

  EventPtr Group(const record& key, const tableGroup& g) {
    std::string message;
    AppendEndpoints(message, key);
    AppendPorts(message, g.minLocalPort, g.maxLocalPort);
    message.push_back(',');
    message.append(remote_);
    message.push_back(',');
    AppendPorts(message, g.minRemotePort, g.maxRemotePort);
    AppendName(message);
    fmt::format_to(std::back_inserter(message), ",{}", g.connections);
    return MakeEvent(key.state, std::move(message));
  }

  // Writes "<local address>," and keeps the remote address's text in remote_.
  void AppendEndpoints(std::string& out, const record& r) {
    char text[kMaxIPText + 1];
    out.append(text, FormatIP(r.localAddr, text));
    out.push_back(',');
    // remote_ points into remoteText_, so it holds only until the next call: a message must be
    // finished before another is begun.
    remote_ = std::string_view(remoteText_, FormatIP(r.remoteAddr, remoteText_));
  }

  // Writes "," and the name stored for the remote address.
  void AppendName(std::string& out) {
    out.push_back(',');
    // Without a resolver or a stored name the field is empty, but its comma stays, so the count
    // still comes sixth.
    if (resolver_) out.append(resolver_->Resolve(remote_));
  }

  EventPtr MakeEvent(State state, std::string message) {
    EventFields fields = NewEventFieldsWithSize(2);
    fields.V.emplace("protocol", std::string(kTables[table_]));
    // A state without a name leaves the field out instead of storing an empty one.
    if (const std::string_view name = StateName(state); !name.empty()) fields.V.emplace("tcp_state", name);
    return NewEvent(ts_, origin_.Share(), std::move(fields), MessageBytes(std::move(message)));
  }

  const core::Duration interval_;
  const std::shared_ptr<const EventAnnotations> annotations_;
  // Built from *annotations_, so it must stay declared after it: members are initialized in
  // declaration order.
  OriginHolder origin_;
  const std::string path_;
  const std::shared_ptr<IPResolver> resolver_;
  const bool group_;
  // Held by reference, so the clock must outlive the input.
  core::Clock& clock_;

  std::array<tableSizes, kTableCount> sizeCache_{};
  std::array<table, kTableCount> tables_;
  std::array<bool, kTableCount> read_{};
  std::string lines_;
  bool inCycle_ = false;
  core::Time ts_;
  // The record handed out next: of tables_[table_], the listener listener_, then the group groupIndex_.
  size_t table_ = 0, listener_ = 0, groupIndex_ = 0;
  char remoteText_[kMaxIPText + 1] = {};
  std::string_view remote_;
};

}  // namespace

core::Result<std::shared_ptr<Input>> NewNetSocketTableInput(EventAnnotations annotations,
                                                            core::Duration interval,
                                                            const EventFields& fields, std::string path,
                                                            std::shared_ptr<IPResolver> resolver, bool group,
                                                            core::Clock& clock) {
  if (annotations.Type.empty()) annotations.Type = "net_socket_table";
  // The input gets a clone of the fields, so the caller's object need not outlive this call.
  return std::shared_ptr<Input>(std::make_shared<input>(interval, std::move(annotations),
                                                        std::make_shared<EventFields>(fields.Clone()),
                                                        std::move(path), resolver, group, clock));
}

}  // namespace fernwick::pipeline::input::system::netsockettable

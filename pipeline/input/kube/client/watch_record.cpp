/*
 * Extracts the identity and status of a watch record in one streaming pass, without building a
 * JSON tree. The parser's callbacks keep a stack of roles, one for each open object or array, and
 * the last member name seen; together these decide whether a value belongs in the head. Values are
 * stored as they arrive, so whatever preceded a syntax error or a cut stays available. The two
 * functions at the end then turn such a possibly partial head into a lookup key and a text for
 * logs.
 */
#include "pipeline/input/kube/client/watch_record.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/strings.h"

namespace fernwick::pipeline::input::kube::client {
namespace {

using json = nlohmann::json;

// Walks the record's tokens once, keeping only the few values the stream needs: a full decode of a pod
// record costs far more, and a record cut short or holding invalid UTF-8 must still tell what it was.
class HeadReader final : public nlohmann::json_sax<json> {
 public:
  explicit HeadReader(RecordHead* head) : head_(*head) {}

  const core::Error& failure() const { return failure_; }

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t n) override {
    if (Parent() == Role::kObject && Is("code")) head_.code = n;
    return Value();
  }
  bool number_unsigned(number_unsigned_t n) override {
    // The parser reports non-negative integers here and negative ones to number_integer, so an
    // ordinary status code such as 410 takes this path. The bound keeps the cast from changing the
    // value.
    if (Parent() == Role::kObject && Is("code") && n <= static_cast<number_unsigned_t>(INT64_MAX)) {
      head_.code = static_cast<int64_t>(n);
    }
    return Value();
  }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }

  bool string(string_t& value) override {
    std::string* target = nullptr;
    // The role guards against equal names deeper down: the "name" inside an ownerReferences entry
    // has the parent kOther and cannot replace the object's own.
    switch (Parent()) {
      case Role::kRecord:
        if (Is("type")) target = &head_.type;
        break;
      case Role::kObject:
        if (Is("kind"))
          target = &head_.kind;
        else if (Is("reason"))
          target = &head_.reason;
        else if (Is("message"))
          target = &head_.message;
        break;
      case Role::kMetadata:
        if (Is("name"))
          target = &head_.name;
        else if (Is("namespace"))
          target = &head_.namespace_;
        else if (Is("uid"))
          target = &head_.uid;
        else if (Is("resourceVersion"))
          target = &head_.resource_version;
        break;
      case Role::kOther:
        break;
    }
    // A repeated member overwrites the earlier value, so the last one wins.
    if (target != nullptr) *target = std::move(value);
    return Value();
  }

  bool start_object(std::size_t) override {
    Role role = Role::kOther;
    // Only an object at the top level becomes the record; inside a top-level array the stack is no
    // longer empty.
    if (stack_.empty()) {
      role = Role::kRecord;
    } else if (Parent() == Role::kRecord && Is("object")) {
      role = Role::kObject;
    } else if (Parent() == Role::kObject && Is("metadata")) {
      role = Role::kMetadata;
    }
    stack_.push_back(role);
    key_.clear();
    return true;
  }
  bool end_object() override {
    // Reached only at the closing brace, so metadata that is cut short leaves the flag false.
    if (Parent() == Role::kMetadata) head_.metadata_whole = true;
    return Pop();
  }
  bool start_array(std::size_t) override {
    stack_.push_back(Role::kOther);
    return true;
  }
  bool end_array() override { return Pop(); }

  bool key(string_t& name) override {
    // Only the members of the three objects read are told apart.
    if (Parent() != Role::kOther) key_ = std::move(name);
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    failure_ = core::Errorf(core::ErrorKind::kInvalid, "invalid JSON at byte {}: {}", position, ex.what());
    // Returning false ends the parse; the head keeps what it has.
    return false;
  }

 private:
  enum class Role { kRecord, kObject, kMetadata, kOther };

  Role Parent() const { return stack_.empty() ? Role::kOther : stack_.back(); }
  bool Is(std::string_view name) const { return core::EqualFoldAscii(key_, name); }
  bool Value() {
    key_.clear();
    return true;
  }
  bool Pop() {
    if (!stack_.empty()) stack_.pop_back();
    // The closed value used up its member name, and the parent's role is on top again.
    key_.clear();
    return true;
  }

  RecordHead& head_;
  std::vector<Role> stack_;
  std::string key_;  // the member whose value comes next, in one of the three objects read
  core::Error failure_;
};

}  // namespace

core::Error ReadRecordHead(std::string_view text, RecordHead* head) {
  HeadReader reader(head);
  const bool whole = json::sax_parse(text.begin(), text.end(), &reader);
  if (whole) return core::Error();
  if (!reader.failure().ok()) return reader.failure();
  // A fallback: the other callbacks all return true, so a stopped parse normally has its failure
  // recorded.
  return core::Error("invalid JSON", core::ErrorKind::kInvalid);
}

std::optional<ObjectName> NameOf(const RecordHead& head) {
  if (!head.uid.empty()) return ObjectName{head.namespace_, head.name, head.uid};
  // With a name but no namespace, "Node" metadata read to its closing brace passes, while the same
  // bytes cut earlier do not.
  if (head.name.empty() || (head.namespace_.empty() && !head.metadata_whole)) return std::nullopt;
  return ObjectName{head.namespace_, head.name, ""};
}

std::string DescribeObject(const RecordHead& head) {
  std::string out = head.kind.empty() ? "object" : head.kind;
  if (!head.name.empty()) {
    out += ' ';
    if (!head.namespace_.empty()) out += head.namespace_ + "/";
    out += head.name;
  }
  if (!head.uid.empty()) out += fmt::format(" (uid {})", head.uid);
  // A head with kind "Pod" and nothing else gives "Pod of unknown name"; a uid alone is enough to
  // avoid this ending.
  if (head.name.empty() && head.uid.empty()) out += " of unknown name";
  return out;
}

}  // namespace fernwick::pipeline::input::kube::client

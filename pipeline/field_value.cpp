/*
 * Renders a field value as text in two forms and compares values. AppendJson and String each write
 * lists themselves and pass the other kinds to one shared helper, so numbers and booleans read
 * alike in both. Times differ: AppendJson writes seconds, String a date.
 */
#include "pipeline/field_value.h"

#include <fmt/format.h>

#include "core/json/json.h"
#include "core/strconv.h"
#include "core/timelayout.h"

namespace fernwick::pipeline {
namespace {

constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;  // clang 14 needs the guide

// The scalar kinds as text, written into `out`.
void AppendScalarText(const FieldValue::Variant& v, std::string& out) {
  // A list adds nothing here, so callers must handle lists first.
  std::visit(Overloaded{
                 [&](std::monostate) { out += "<nil>"; },
                 [&](const std::string& s) { out += s; },
                 [&](const TextList&) {},
                 [&](core::Time t) { core::AppendTime(out, t, kRFC3339Nano); },
                 [&](int64_t i) { fmt::format_to(std::back_inserter(out), "{}", i); },
                 [&](uint64_t u) { fmt::format_to(std::back_inserter(out), "{}", u); },
                 [&](double d) { core::AppendFloat(out, d); },
                 [&](bool b) { out += core::FormatBool(b); },
             },
             v);
}

}  // namespace

// With a null list stored, texts() would return null and AppendJson would end in its last branch,
// writing "" instead of [].
FieldValue::FieldValue(TextList v)
    : v_(v ? std::move(v) : std::make_shared<const std::vector<std::string>>()) {}

void FieldValue::AppendJson(std::string& out) const {
  if (const std::string* s = text()) {
    core::json::EncodeString(*s, out);
  } else if (const std::vector<std::string>* list = texts()) {
    out += '[';
    for (size_t i = 0; i < list->size(); i++) {
      if (i > 0) out += ',';
      core::json::EncodeString((*list)[i], out);
    }
    out += ']';
  } else if (const core::Time* t = std::get_if<core::Time>(&v_)) {
    // 12'250'000'000 nanoseconds become 12.25 and are written as "12.250000".
    const double seconds = static_cast<double>(core::UnixNanos(*t)) / 1e9;
    fmt::format_to(std::back_inserter(out), "\"{:f}\"", seconds);
  } else {
    // Numbers, booleans and <nil> hold nothing that needs escaping.
    out += '"';
    AppendScalarText(v_, out);
    out += '"';
  }
}

std::string FieldValue::String() const {
  std::string out;
  if (const std::vector<std::string>* list = texts()) {
    out += '[';
    for (size_t i = 0; i < list->size(); i++) {
      if (i > 0) out += ' ';
      out += (*list)[i];
    }
    out += ']';
    return out;
  }
  AppendScalarText(v_, out);
  return out;
}

// Lists compare by content, because the variant's own comparison would look at the shared pointers
// and find equal copies different. Other kinds must match too: a signed 5 differs from an unsigned
// 5.
bool FieldValue::operator==(const FieldValue& other) const {
  const std::vector<std::string>* a = texts();
  const std::vector<std::string>* b = other.texts();
  if (a || b) return a && b && *a == *b;
  return v_ == other.v_;
}

}  // namespace fernwick::pipeline

/*
 * Wraps an nlohmann document in a shared pointer so that tests can parse, walk and compare JSON.
 * Copies of a Json share one document, whereas indexing and items() deep-copy the value they pick,
 * so a change made to a child through get() does not reach its parent. A lookup that finds nothing
 * yields null instead of throwing, so lookups can be chained.
 */
#include "testing/json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/json/parse.h"

namespace fernwick::testing {

Json::Json() : doc_(std::make_shared<nlohmann::json>()) {}

Json Json::Parse(std::string_view text) {
  auto doc = std::make_shared<nlohmann::json>();
  if (const core::Error err = core::json::Parse(text, doc.get()); !err.ok()) {
    // ADD_FAILURE marks the test as failed but lets it run on, so the caller still gets a Json
    // with a document behind it.
    ADD_FAILURE() << "not JSON: " << text << " (" << err.message() << ")";
  }
  return Json(std::move(doc));
}

bool Json::Valid(std::string_view text) {
  nlohmann::json doc;
  return core::json::Parse(text, &doc).ok();
}

nlohmann::json* Json::get() { return doc_.get(); }

Json Json::operator[](std::string_view key) const {
  if (doc_->is_object()) {
    auto it = doc_->find(key);
    if (it != doc_->end()) return Json(std::make_shared<nlohmann::json>(*it));
  }
  return Json();
}

Json Json::operator[](size_t index) const {
  // The bound is checked first because nlohmann's non-const operator[] grows an array with nulls
  // when the index lies past its end.
  if (doc_->is_array() && index < doc_->size()) return Json(std::make_shared<nlohmann::json>((*doc_)[index]));
  return Json();
}

bool Json::contains(std::string_view key) const { return doc_->is_object() && doc_->contains(key); }
size_t Json::size() const { return doc_->size(); }

std::vector<Json> Json::items() const {
  std::vector<Json> out;
  if (doc_->is_array()) {
    for (const nlohmann::json& e : *doc_) out.push_back(Json(std::make_shared<nlohmann::json>(e)));
  }
  return out;
}

bool Json::is_null() const { return doc_->is_null(); }
bool Json::is_object() const { return doc_->is_object(); }
bool Json::is_array() const { return doc_->is_array(); }
bool Json::is_string() const { return doc_->is_string(); }
bool Json::is_number_integer() const { return doc_->is_number_integer(); }

std::string Json::str() const { return doc_->is_string() ? doc_->get<std::string>() : std::string(); }
std::string Json::dump() const { return doc_->dump(); }

bool Json::Equals(const Json& other) const { return *doc_ == *other.doc_; }
bool Json::EqualsBool(bool v) const { return *doc_ == v; }
// nlohmann compares integers and floating-point numbers by value, so a document holding 3.0 equals
// 3; a boolean never equals a number.
bool Json::EqualsInteger(int64_t v) const { return *doc_ == v; }
bool Json::EqualsNumber(double v) const { return *doc_ == v; }
bool Json::EqualsString(std::string_view v) const {
  // The type test guards get_ref, which throws when the value is not a string.
  return doc_->is_string() && doc_->get_ref<const std::string&>() == v;
}

}  // namespace fernwick::testing

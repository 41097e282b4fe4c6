// Json: JSON documents for tests, parsed and walked without every test compiling the JSON library.
//
//   testing::Json doc = testing::Json::Parse(body);
//   EXPECT_EQ(doc["fields"]["_value"], 3.0);
//   EXPECT_EQ(doc["index"], "main");
//   EXPECT_EQ(doc, testing::Json::Parse(R"({"index":"main","event":"x"})"));   // members in any order
//   ASSERT_TRUE(response->BodyJSON(doc.get()).ok());                           // APIs that fill a document
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace fernwick::testing {

class Json {
 public:
  // null.
  Json();

  // The value `text` holds; a text that is not exactly one JSON value fails the running test and gives null.
  static Json Parse(std::string_view text);
  // Whether `text` is exactly one JSON value.
  static bool Valid(std::string_view text);

  // The document itself, for APIs that fill one.
  nlohmann::json* get();

  // A member of an object, or an element of an array; null when there is none.
  Json operator[](std::string_view key) const;
  Json operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  Json operator[](size_t index) const;
  bool contains(std::string_view key) const;
  // Members of an object, elements of an array, 0 for null, 1 for anything else.
  size_t size() const;
  // The elements of an array.
  std::vector<Json> items() const;

  bool is_null() const;
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;
  bool is_number_integer() const;

  // A string's text; empty for anything else.
  std::string str() const;
  // The compact text, object members in key order.
  std::string dump() const;

  // Equal values: objects with the same members in any order.
  friend bool operator==(const Json& a, const Json& b) { return a.Equals(b); }
  template <typename T>
  friend bool operator==(const Json& a, const T& b) {
    if constexpr (std::is_same_v<T, bool>) {
      return a.EqualsBool(b);
    } else if constexpr (std::is_integral_v<T>) {
      return a.EqualsInteger(static_cast<int64_t>(b));
    } else if constexpr (std::is_floating_point_v<T>) {
      return a.EqualsNumber(static_cast<double>(b));
    } else {
      return a.EqualsString(std::string_view(b));
    }
  }
  friend std::ostream& operator<<(std::ostream& out, const Json& j) { return out << j.dump(); }

 private:
  explicit Json(std::shared_ptr<nlohmann::json> doc) : doc_(std::move(doc)) {}
  bool Equals(const Json& other) const;
  bool EqualsBool(bool v) const;
  bool EqualsInteger(int64_t v) const;
  bool EqualsNumber(double v) const;
  bool EqualsString(std::string_view v) const;

  std::shared_ptr<nlohmann::json> doc_;
};

}  // namespace fernwick::testing

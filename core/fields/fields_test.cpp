/*
 * Runs the generic walks over three small described records. Endpoint brings the shapes together:
 * it embeds Route, holds an optional number and an optional record, and has maps of records and of
 * text. The tests take its fields by position, so reordering the table in its descriptor breaks
 * their indexes. Some fields also answer to INI or annotation names that differ from the member's
 * name.
 */
#include "core/fields/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fernwick::core::fields {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Mixes optionals with a plain string: masking accepts both, while filling unset values field by
// field refuses Token.
struct Credentials {
  std::optional<std::string> User;
  std::optional<std::string> Password;
  std::string Token;

  static const Record& Descriptor() {
    using F = For<Credentials>;
    // Must be static: the record keeps only a span over this array, and the returned reference
    // outlives the call.
    static constexpr Field kFields[] = {
        F::Member<&Credentials::User>("User"),
        F::Member<&Credentials::Password>("Password").Secret(),
        F::Member<&Credentials::Token>("Token").Secret(),
    };
    static constexpr Record kRecord("Credentials", kFields);
    return kRecord;
  }
};

struct Route {
  std::optional<std::string> Index;
  static const Record& Descriptor() {
    static constexpr Field kFields[] = {
        For<Route>::Member<&Route::Index>("Index").Annotation("index,table-id")};
    static constexpr Record kRecord("Route", kFields);
    return kRecord;
  }
};

struct Endpoint : Route {
  std::optional<int64_t> Port;
  std::optional<Credentials> Login;
  std::map<std::string, Credentials> Extra;
  std::map<std::string, std::string> Labels;

  static const Record& Descriptor() {
    using F = For<Endpoint>;
    static constexpr Field kFields[] = {
        F::Embedded<Route>("Route"),
        F::Member<&Endpoint::Port>("Port").Ini("port,listenPort"),
        F::Member<&Endpoint::Login>("Login"),
        F::Member<&Endpoint::Extra>("Extra"),
        F::Member<&Endpoint::Labels>("Labels").Ini("labels."),
    };
    static constexpr Record kRecord("Endpoint", kFields);
    return kRecord;
  }
};

TEST(Fields, NamesOfAField) {
  const auto fields = Endpoint::Descriptor().fields();
  EXPECT_TRUE(fields[0].embedded);
  EXPECT_EQ(fields[0].type->record().name(), "Route");
  // The tag is split at the comma and lower-cased, so listenPort becomes listenport.
  EXPECT_THAT(fields[1].IniNames(), ElementsAre("port", "listenport"));
  EXPECT_THAT(fields[2].IniNames(), ElementsAre("login"));
  EXPECT_TRUE(fields[2].AnswersTo("LOGIN"));
  EXPECT_FALSE(fields[2].AnswersTo("logins"));

  const Field& index = Route::Descriptor().fields()[0];
  EXPECT_TRUE(index.AnswersTo("Table-ID"));
  EXPECT_TRUE(index.AnswersTo("index"));
  EXPECT_FALSE(index.AnswersTo("table"));
}

TEST(Fields, MembersAreReachedThroughTheDescription) {
  Endpoint e;
  const auto fields = Endpoint::Descriptor().fields();
  const Field& route = fields[0];
  // Two steps are needed because index expects the address of a Route, which route.Of gets from
  // the Endpoint.
  const Field& index = route.type->record().fields()[0];
  *static_cast<std::optional<std::string>*>(index.Of(route.Of(&e))) = "main";
  EXPECT_EQ(e.Index, "main");

  const Type& labels = *fields[4].type;
  EXPECT_FALSE(labels.is_set(fields[4].Of(&e)));
  *static_cast<std::string*>(labels.at(fields[4].Of(&e), "b")) = "2";
  e.Labels["a"] = "1";
  // The keys come in ascending order, although b was inserted first.
  EXPECT_THAT(labels.keys(fields[4].Of(&e)), ElementsAre("a", "b"));
  EXPECT_EQ(labels.find(fields[4].Of(&e), "c"), nullptr);
}

TEST(Fields, MaskSecretsAtAnyDepth) {
  Endpoint e;
  e.Login = Credentials{"admin", "hunter2", ""};
  // A password that is present but empty stays that way; the ten characters of Token are reduced
  // to their length.
  e.Extra["x"] = Credentials{std::nullopt, "", "0123456789"};
  e.Labels["password"] = "not a secret field";
  MaskSecrets(e);
  EXPECT_EQ(e.Login->User, "admin");
  EXPECT_EQ(e.Login->Password, "token-len-7");
  EXPECT_EQ(e.Login->Token, "");  // empty stays empty
  EXPECT_EQ(e.Extra["x"].Password, "");
  EXPECT_EQ(e.Extra["x"].Token, "token-len-10");
  EXPECT_FALSE(e.Extra["x"].User.has_value());
  EXPECT_EQ(e.Labels["password"], "not a secret field");
}

TEST(Fields, OverrideNotSetFillsOnlyWhatIsUnset) {
  Endpoint from;
  from.Index = "main";
  from.Port = 80;
  // Login is absent in the target, so it is copied as a whole and its plain Token is never visited
  // as a field.
  from.Login = Credentials{"a", "b", "c"};
  from.Extra["shared"] = Credentials{"from", std::nullopt, ""};
  from.Extra["only_from"] = Credentials{"x", std::nullopt, ""};
  Endpoint to;
  to.Port = 8080;
  to.Extra["shared"] = Credentials{std::nullopt, "to", ""};
  OverrideNotSet(from, to);
  EXPECT_EQ(to.Index, "main");
  EXPECT_EQ(to.Port, 8080);
  ASSERT_TRUE(to.Login.has_value());
  EXPECT_EQ(to.Login->User, "a");
  EXPECT_THAT(to.Extra, ::testing::SizeIs(2));
  EXPECT_FALSE(to.Extra["shared"].User.has_value());  // an entry both have stays whole
  EXPECT_EQ(to.Extra["only_from"].User, "x");
}

using FieldsDeathTest = ::testing::Test;

TEST(FieldsDeathTest, OverrideNotSetRefusesPlainScalars) {
  Credentials a, b;
  // User and Password are optionals and pass; the walk then reaches Token, a plain string with no
  // unset state.
  EXPECT_EXIT(OverrideNotSet(a, b), ::testing::ExitedWithCode(2), "unexpected type");
}

}  // namespace
}  // namespace fernwick::core::fields

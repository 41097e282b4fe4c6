/*
 * Decodes short INI texts into the structs below and compares the resulting fields, or the exact
 * error text, with literals. Each struct describes itself through a static Descriptor(): the
 * fields of Top pick sections, and those of Section pick keys inside the chosen section. Names
 * match without regard to case, and Ini() replaces the name to look for with a list of
 * alternatives or with a prefix that gathers many names into a map. The last tests pin refused
 * targets and what a failed decode leaves behind.
 */
#include "core/ini/unmarshal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/ini/size.h"
#include "core/regexp.h"
#include "core/timelayout.h"

namespace fernwick::core::ini {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Text starts as a marker rather than empty, so a key that was missing can be told from one that
// was present and empty.
struct Section {
  std::string Text = "untouched";
  bool Flag = false;
  int Int = 0;
  int64_t Int64 = 0;
  uint32_t Uint = 0;
  uint64_t Uint64 = 0;
  Duration Wait{};
  Size Bytes;
  std::optional<std::string> MaybeText;
  std::optional<bool> MaybeFlag;
  std::optional<Size> MaybeBytes;
  std::optional<Regexp> Pattern;
  std::optional<Zone> Location;
  std::map<std::string, std::string> Urls;
  std::map<std::string, std::string> AckUrls;
  std::map<std::string, Regexp> Match;
  std::string TwoNames;

  static const fields::Record& Descriptor() {
    using F = fields::For<Section>;
    using T = Section;
    static constexpr fields::Field kFields[] = {
        F::Member<&T::Text>("Text"),
        F::Member<&T::Flag>("Flag"),
        F::Member<&T::Int>("Int"),
        F::Member<&T::Int64>("Int64"),
        F::Member<&T::Uint>("Uint"),
        F::Member<&T::Uint64>("Uint64"),
        F::Member<&T::Wait>("Wait"),
        F::Member<&T::Bytes>("Bytes"),
        F::Member<&T::MaybeText>("MaybeText"),
        F::Member<&T::MaybeFlag>("MaybeFlag"),
        F::Member<&T::MaybeBytes>("MaybeBytes"),
        F::Member<&T::Pattern>("Pattern").Ini("patternRegex"),
        F::Member<&T::Location>("Location"),
        F::Member<&T::Urls>("Urls").Ini("urls."),
        F::Member<&T::AckUrls>("AckUrls"),
        F::Member<&T::Match>("Match").Ini("matchRegex."),
        F::Member<&T::TwoNames>("TwoNames").Ini("first,Second"),
    };
    static constexpr fields::Record kRecord("Section", kFields);
    return kRecord;
  }
};

// General is optional and Plain is not: a missing section leaves the first unset and the second
// with its defaults.
struct Top {
  std::optional<Section> General;
  Section Plain;
  std::optional<Section> Alias;
  std::map<std::string, Section> Family;

  static const fields::Record& Descriptor() {
    using F = fields::For<Top>;
    // Alias tries its three section names in the order written, and Family takes the rest of a
    // name after family:: as the map key.
    static constexpr fields::Field kFields[] = {
        F::Member<&Top::General>("General"),
        F::Member<&Top::Plain>("Plain"),
        F::Member<&Top::Alias>("Alias").Ini("missing,alias,general"),
        F::Member<&Top::Family>("Family").Ini("family::"),
    };
    static constexpr fields::Record kRecord("Top", kFields);
    return kRecord;
  }
};

// A string has no keys to fill from a section, so this struct is a target the decoder must refuse.
struct WithScalarAtTop {
  std::string Name;
  static const fields::Record& Descriptor() {
    static constexpr fields::Field kFields[] = {
        fields::For<WithScalarAtTop>::Member<&WithScalarAtTop::Name>("Name")};
    static constexpr fields::Record kRecord("WithScalarAtTop", kFields);
    return kRecord;
  }
};

TEST(UnmarshalContent, EveryValueKind) {
  Content c = Parse(R"(
[general]
text = Hello World
flag = True
int = 010
int64 = 3000000000
uint = 0x_ff
uint64 = 1_000
wait = 1h30m
bytes = 10KiB
maybetext =
maybeflag =
maybebytes = 5mB
patternRegex = ^a+$
location = Europe/Berlin
urls.1 = https://one
urls.backup = https://two
urlselection = random
ackurls.a = x
ackurls2 = y
matchRegex.stream = stdout
matchRegex.empty =
first = one
second = two
)");
  Top top;
  Error err = UnmarshalContent(c, &top);
  ASSERT_TRUE(err.ok()) << err.message();
  ASSERT_TRUE(top.General.has_value());
  const Section& s = *top.General;
  EXPECT_EQ(s.Text, "Hello World");
  EXPECT_TRUE(s.Flag);
  // The leading zero makes 010 octal, 1 * 8 + 0 = 8; two lines on, 0x_ff is hexadecimal with an
  // underscore as separator, 15 * 16 + 15 = 255.
  EXPECT_EQ(s.Int, 8);
  EXPECT_EQ(s.Int64, 3000000000);
  EXPECT_EQ(s.Uint, 255u);
  EXPECT_EQ(s.Uint64, 1000u);
  EXPECT_EQ(s.Wait, hours(1) + minutes(30));
  // KiB counts in 1024s, 10 * 1024 = 10240, while the mB of MaybeBytes counts in thousands, 5 *
  // 1000 * 1000.
  EXPECT_EQ(s.Bytes, 10240u);
  // An unset optional never equals a value, so this and the next line also prove that a key with
  // nothing after = sets the optional, to an empty string and to false.
  EXPECT_EQ(s.MaybeText, "");
  EXPECT_EQ(s.MaybeFlag, false);
  EXPECT_EQ(s.MaybeBytes, Size(5000000));
  ASSERT_TRUE(s.Pattern.has_value());
  EXPECT_EQ(s.Pattern->String(), "^a+$");
  ASSERT_TRUE(s.Location.has_value());
  EXPECT_EQ(s.Location->name(), "Europe/Berlin");
  // The prefix of Urls includes its dot, so urlselection stays out.
  EXPECT_THAT(s.Urls, ElementsAre(Pair("1", "https://one"), Pair("backup", "https://two")));
  // AckUrls has no dot in its prefix, so ackurls.a leaves .a and ackurls2 leaves 2 as keys; the
  // dot sorts before the digit, which is the order ElementsAre expects.
  EXPECT_THAT(s.AckUrls, ElementsAre(Pair(".a", "x"), Pair("2", "y")));
  ASSERT_EQ(s.Match.size(), 2u);
  EXPECT_EQ(s.Match.at("stream").String(), "stdout");
  EXPECT_FALSE(s.Match.at("empty").valid());  // an empty pattern is stored as absent
  EXPECT_EQ(s.TwoNames, "two");               // both names present: the later one wins
}

TEST(UnmarshalContent, PresenceOfSectionsAndKeys) {
  Content c = Parse("[general]\npatternRegex =\nlocation =\n[alias]\ntext = from alias\n");
  Top top;
  ASSERT_TRUE(UnmarshalContent(c, &top).ok());
  ASSERT_TRUE(top.General.has_value());
  // Missing keys leave fields as they were; present empty optionals are set, except patterns and zones.
  EXPECT_EQ(top.General->Text, "untouched");
  EXPECT_FALSE(top.General->MaybeText.has_value());
  EXPECT_FALSE(top.General->Pattern.has_value());
  EXPECT_FALSE(top.General->Location.has_value());
  // A present section always has its key families, possibly empty.
  EXPECT_THAT(top.General->Urls, IsEmpty());
  // The first section name present wins.
  ASSERT_TRUE(top.Alias.has_value());
  EXPECT_EQ(top.Alias->Text, "from alias");
  // No member section: the family stays empty.
  EXPECT_THAT(top.Family, IsEmpty());
  EXPECT_EQ(top.Plain.Text, "untouched");

  Top without_general;
  ASSERT_TRUE(UnmarshalContent(Parse("[plain]\ntext=p\n"), &without_general).ok());
  EXPECT_FALSE(without_general.General.has_value());
  EXPECT_EQ(without_general.Plain.Text, "p");
}

TEST(UnmarshalContent, SectionFamilies) {
  Content c = Parse(
      "[family::prod]\ntext = p\n"
      "[Family::Second]\ntext = s\n"
      "[family::]\ntext = unnamed\n"
      "[family]\ntext = not a member\n");
  Top top;
  ASSERT_TRUE(UnmarshalContent(c, &top).ok());
  // Four sections give three entries: the key is the lower-cased rest of the name, which may be
  // empty, but [family] lacks the :: and is no match.
  ASSERT_EQ(top.Family.size(), 3u);
  EXPECT_EQ(top.Family.at("prod").Text, "p");
  EXPECT_EQ(top.Family.at("second").Text, "s");
  EXPECT_EQ(top.Family.at("").Text, "unnamed");
}

TEST(UnmarshalContent, Errors) {
  // Each message names the section, then the key in lower case, then the cause. A key family is
  // reported by its prefix, so matchRegex.x appears as matchregex. with the rest left out.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"[general]\nflag = yes",
       R"(section [general], key='flag'. Failed to parse. strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"[general]\nint = 3000000000",
       R"(section [general], key='int'. Failed to parse. strconv.ParseInt: parsing "3000000000": value out of range)"},
      {"[general]\nuint = -1",
       R"(section [general], key='uint'. Failed to parse. strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"[general]\nwait = 5 minutes",
       R"(section [general], key='wait'. Failed to parse. time: unknown unit " minutes" in duration "5 minutes")"},
      {"[general]\nbytes = 1.5G",
       "section [general], key='bytes'. Failed to parse. could not parse 1.5G as size"},
      {"[general]\nmaybebytes = 10 MB",
       "section [general], key='maybebytes'. Failed to parse. could not parse 10 MB as size"},
      {"[general]\npatternRegex = (",
       "section [general], key='patternregex'. Failed to parse. error parsing regexp: missing closing ): `(`"},
      {"[general]\nlocation = Nowhere/Town",
       "section [general], key='location'. Failed to parse. unknown time zone Nowhere/Town"},
      {"[family::prod]\nmatchRegex.x = [",
       "section [family::prod], key='matchregex.'. Failed to parse. error parsing regexp: missing closing ]: `[`"},
  };
  for (const auto& c : cases) {
    Top top;
    Error err = UnmarshalContent(Parse(c.text), &top);
    EXPECT_EQ(err.message(), c.error) << c.text;
  }
}

TEST(UnmarshalContent, UnsupportedTargets) {
  // The pointer is typed, so the call names a real struct and only the null value is refused.
  Top* none = nullptr;
  EXPECT_EQ(UnmarshalContent(Parse(""), none).message(), "v should be a pointer to a struct");
  WithScalarAtTop scalar;
  EXPECT_EQ(UnmarshalContent(Parse("[name]\n"), &scalar).message(), "Unsupported kind string");
}

// General comes before Plain both in the text and in the descriptor, so it is already filled when
// maybe fails to parse as a bool; the failure does not undo it.
TEST(UnmarshalContent, EarlierFieldsStayFilledAfterAFailure) {
  Top top;
  Error err = UnmarshalContent(Parse("[general]\ntext=ok\n[plain]\nflag=maybe\n"), &top);
  EXPECT_FALSE(err.ok());
  ASSERT_TRUE(top.General.has_value());
  EXPECT_EQ(top.General->Text, "ok");
}

}  // namespace
}  // namespace fernwick::core::ini

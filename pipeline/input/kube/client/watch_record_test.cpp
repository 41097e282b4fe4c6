#include "pipeline/input/kube/client/watch_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fernwick::pipeline::input::kube::client {
namespace {

TEST(WatchRecordTest, AHeadNamesItsObjectOnlyWhenItTellsWhichOneForSure) {
  struct Case {
    std::string text;  // a record, or the kept first bytes of one over the size limit
    std::optional<ObjectName> want;
  };
  const Case cases[] = {
      {R"({"type":"ADDED","object":{"kind":"Pod","metadata":{"name":"web-1","namespace":"shop","uid":"u-1"}}})",
       ObjectName{"shop", "web-1", "u-1"}},
      // Cut after the name and namespace but before the uid (an owner reference too long, say): known by
      // those two.
      {R"({"object":{"kind":"Pod","metadata":{"name":"web-1","namespace":"shop","ownerReferences":[{"name":"xx)",
       ObjectName{"shop", "web-1", ""}},
      // Cut between name and namespace: a pod of that name may live in any namespace.
      {R"({"object":{"kind":"Pod","metadata":{"name":"web-1","namespace")", std::nullopt},
      // An object without a namespace, whose metadata was read whole.
      {R"({"type":"ADDED","object":{"kind":"Node","metadata":{"name":"node-1","labels":{"a":"b"}}}})",
       ObjectName{"", "node-1", ""}},
      // The uid alone names an object for sure.
      {R"({"object":{"kind":"Pod","metadata":{"uid":"u-2","annotations":{"big":"xx)", ObjectName{"", "", "u-2"}},
      // Cut before any name, or no object at all.
      {R"({"object":{"kind":"Pod","metadata":{"annotations":{"big":"xx)", std::nullopt},
      {R"({"type":"ADDED","object":nope})", std::nullopt},
      {R"({"type":"ADDED","object":{"kind":"Pod","metadata":{}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    RecordHead head;
    (void)ReadRecordHead(c.text, &head);
    EXPECT_EQ(NameOf(head), c.want) << c.text;
  }
}

}  // namespace
}  // namespace fernwick::pipeline::input::kube::client

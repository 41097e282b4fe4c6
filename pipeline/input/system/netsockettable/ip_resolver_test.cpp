/*
 * Checks the address table from one thread, with replaced, deleted and missing entries, and then
 * with four writers and four readers at once.
 */
#include "pipeline/input/system/netsockettable/ip_resolver.h"

#include <gtest/gtest.h>

#include "core/task.h"

namespace fernwick::pipeline::input::system::netsockettable {
namespace {

TEST(IPResolver, StoreReplaceDelete) {
  auto r = NewIPResolver();
  EXPECT_EQ(r->Resolve("10.0.0.1"), "");
  r->Store("10.0.0.1", "web");
  r->Store("10.0.0.1", "api");
  // A mapped address is a key of its own; nothing converts it to the IPv4 form.
  r->Store("::ffff:10.0.0.2", "mapped");
  EXPECT_EQ(r->Resolve("10.0.0.1"), "api");
  EXPECT_EQ(r->Resolve("::ffff:10.0.0.2"), "mapped");
  r->Delete("10.0.0.1");
  r->Delete("10.9.9.9");
  EXPECT_EQ(r->Resolve("10.0.0.1"), "");
}

TEST(IPResolver, ConcurrentReadersAndWriters) {
  auto r = NewIPResolver();
  {
    std::vector<core::Task> tasks;
    for (int t = 0; t < 4; t++) {
      tasks.emplace_back("writer", [&, t] {
        for (int i = 0; i < 500; i++) r->Store(std::to_string(t) + "." + std::to_string(i), "n");
      });
      // Asks for the keys that writer 0 stores, so reads and writes meet on the same entries.
      tasks.emplace_back("reader", [&] {
        for (int i = 0; i < 500; i++) (void)r->Resolve("0." + std::to_string(i));
      });
    }
  }
  // The last key of writer 3.
  EXPECT_EQ(r->Resolve("3.499"), "n");
}

}  // namespace
}  // namespace fernwick::pipeline::input::system::netsockettable

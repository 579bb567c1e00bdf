// A resolution that runs out of memory half way: the importers it already pointed at the new
// maps are pointed back before those maps are freed. Its own program, because it replaces the
// global operator new to make one chosen allocation fail.
#include <cstdlib>
#include <new>

#include "tests/registry/RegistryFixture.h"

namespace {

// While armed, an allocation whose size lies in [failFrom, failTo] throws std::bad_alloc.
size_t failFrom = 0;
size_t failTo = 0;
bool armed = false;

}  // namespace

// g++ sees free() of a block from operator new once these are inlined; they are a matching pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Every form is replaced, so that each block is freed by the family that allocated it.
void* operator new(size_t size) {
  if (armed && size >= failFrom && size <= failTo) {
    armed = false;
    throw std::bad_alloc();
  }
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace registrytest {
namespace {

class ResolveAllocFailureTest : public RegistryTest {
 protected:
  void SetUp() override { Start(); }
};

TEST_F(ResolveAllocFailureTest, ImportersArePointedBackWhenAnErrorTextCannotBeBuilt) {
  // A1 and A2 import B. B's replacement keeps what A1 uses and drops what A2 uses, whose name is
  // so long that only the error text naming it allocates that much.
  const std::string longName(50000, 'L');
  auto b = [&](const std::string& version, bool withLong) {
    std::vector<std::string> messages = {Message("MB", {Field("1", version)})};
    if (withLong) messages.push_back(Message(longName, {Field("1", "x")}));
    return Package("B", "", messages, {Rpc("/B.S/M", "MB", "MB")});
  };
  MustLoad(Text({b("v1", true),
                 Package("A1", "B", {Message("MA1", {Field("1", "a", "MESSAGE", "MB")})},
                         {Rpc("/A1.S/M", "MA1", "MA1")}),
                 Package("A2", "B", {Message("MA2", {Field("1", "a", "MESSAGE", longName)})},
                         {Rpc("/A2.S/M", "MA2", "MA2")})}));
  const field_map* activeB = FieldsOf("/B.S/M");
  ASSERT_EQ(SubOf("/A1.S/M"), activeB);

  const std::string replacement = Text({b("v2", false)});
  failFrom = longName.size() + 20;
  failTo = longName.size() + 200;
  armed = true;
  std::string err;
  EXPECT_EQ(LoadChangeable(replacement, err), 1);
  const bool failedWhereExpected = !armed;
  armed = false;
  ASSERT_TRUE(failedWhereExpected);
  EXPECT_EQ(err, "Error resolving package descriptors: std::bad_alloc");

  // A1 was re-pointed before A2 failed: it points at B's active maps again, not at freed ones.
  EXPECT_EQ(FieldsOf("/B.S/M"), activeB);
  ASSERT_EQ(SubOf("/A1.S/M"), activeB);
  EXPECT_EQ(SubOf("/A1.S/M")->at(1)->name, "v1");
  EXPECT_NE(SubOf("/A2.S/M"), nullptr);
}

}  // namespace
}  // namespace registrytest

// The configuration database stand-in as the configuration manager reads it: objects and
// attributes by numeric id through a handle, lists in the text's order, texts refused whole
// when a value does not fit its kind, and the whole-text replace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ConfigDb.h"
#include "platform/TavHandle.h"

namespace {

using Calvory::InetAddress;
using Calvory::Tav::Handle;

// The path as tav_get_object_by_path takes it, an array of names ended by nullptr. kPrefix spells
// the same five names for LoadText, so the two must change together.
const char* kGrpc[] = {"system",           "services", "extension-service",
                       "request-response", "grpc",     nullptr};
const std::string kPrefix = "system services extension-service request-response grpc";

// The database is reached through static calls and outlives a test, so it is emptied on both sides
// of each one.
class ConfigDbStandIn : public ::testing::Test {
 protected:
  void SetUp() override { platform::ConfigDb::Clear(); }
  void TearDown() override { platform::ConfigDb::Clear(); }
};

TEST_F(ConfigDbStandIn, HandlesReadObjectsAndAttributesById) {
  std::string err;
  // Each line is a path, with name=value pairs after " = " if it has any. The last line has none
  // and still creates clear-text. zeta stands before alpha so that a sorted list would fail the
  // order check below.
  ASSERT_TRUE(platform::ConfigDb::LoadText(
      kPrefix + " = sessions=64 skip-authentication=true compression=gzip\n" + kPrefix +
          " ssl = address=::1 port=65535\n" + kPrefix + " ssl certificate zeta = value=zeta\n" +
          kPrefix + " ssl certificate alpha = value=alpha\n" + kPrefix + " clear-text\n",
      err))
      << err;
  tav_object_t* object = nullptr;
  // The lookup returns non-zero when it finds the object and 0 when it does not.
  ASSERT_NE(tav_get_object_by_path(nullptr, kGrpc, &object, 0), 0);
  Handle grpc(object);
  unsigned sessions = 0;
  // An id has meaning only within its object and kind: on grpc, attributes 4, 5 and 6 are
  // sessions, skip-authentication and compression, while objects 2 and 3 are clear-text and ssl.
  // On ssl, attribute 2 is the port.
  EXPECT_TRUE(grpc.getAttribute(4, sessions));
  EXPECT_EQ(sessions, 64u);
  char toggle = 0;
  EXPECT_TRUE(grpc.getToggle(5, toggle));
  std::string compression, absent = "kept";
  EXPECT_TRUE(grpc.getAttribute(6, compression));
  EXPECT_EQ(compression, "gzip");
  // A failed read must leave its output alone, which is why absent starts with a text of its own.
  EXPECT_FALSE(grpc.getAttribute(8, absent));
  EXPECT_EQ(absent, "kept");

  Handle clearText = grpc.getObject(2, false);
  EXPECT_FALSE(clearText.isNull());
  InetAddress address;
  EXPECT_FALSE(clearText.getAttribute(1, address, false));  // no address at all
  EXPECT_EQ(address.toString(), "0.0.0.0");

  Handle ssl = grpc.getObject(3, false);
  // The last argument says whether IPv6 is accepted: the same ::1 is refused with false and read
  // with true.
  EXPECT_FALSE(ssl.getAttribute(1, address, false));  // not IPv4
  EXPECT_TRUE(ssl.getAttribute(1, address, true));
  EXPECT_EQ(address.toString(), "::1");
  EXPECT_TRUE(address != InetAddress(std::string("::2")));
  unsigned port = 0;
  EXPECT_TRUE(ssl.getAttribute(2, port));
  EXPECT_EQ(port, 65535u);
  std::vector<std::string> certs;
  Handle list = ssl.getObject(3, false);
  // getNextSubObject finds its place from the child it is given and returns a null handle after
  // the last one, which ends the loop.
  for (Handle cert = list.getFirstSubObject(); !cert.isNull(); cert = list.getNextSubObject(cert)) {
    std::string value;
    EXPECT_TRUE(cert.getAttribute("value", value));
    certs.push_back(value);
  }
  EXPECT_THAT(certs, ::testing::ElementsAre("zeta", "alpha"));  // the text's order
  // An id with no object behind it and a lookup on a null handle both give a null handle, so
  // lookups can be chained and checked once.
  EXPECT_TRUE(grpc.getObject(7, false).isNull());
  EXPECT_TRUE(Handle().getObject(2, false).isNull());

  // Release takes the pointer's address and sets it to null. The counts cover the grpc path alone:
  // one lookup by path, one release, and nothing added by the reads made through the handle.
  tav_release_object(&object);
  EXPECT_EQ(object, nullptr);
  platform::ConfigDb::Counts counts = platform::ConfigDb::CountsOf(
      {"system", "services", "extension-service", "request-response", "grpc"});
  EXPECT_EQ(counts.found, 1u);
  EXPECT_EQ(counts.released, 1u);
}

TEST_F(ConfigDbStandIn, TextsWithValuesOfTheWrongKindAreRefusedWhole) {
  struct Row {
    std::string line;
    std::string err;
  };
  // The numeric rows step just outside a range: 65536 and -1 around 0 to 65535, and 4294967296,
  // one more than 32 unsigned bits hold. Each error names the path, the offending pair and the
  // rule it breaks.
  const Row rows[] = {
      {kPrefix + " clear-text = port=65536",
       kPrefix + " clear-text: port=65536 is not a number from 0 to 65535"},
      {kPrefix + " clear-text = port=-1",
       kPrefix + " clear-text: port=-1 is not a number from 0 to 65535"},
      {kPrefix + " = sessions=4294967296",
       kPrefix + ": sessions=4294967296 is not a number from 0 to 4294967295"},
      {kPrefix + " = skip-authentication=yes",
       kPrefix + ": skip-authentication=yes is neither true nor false"},
      {kPrefix + " clear-text = address=localhost",
       kPrefix + " clear-text: address=localhost is neither an IPv4 nor an IPv6 address"},
  };
  // This valid line goes in front of the bad one, so a loader that applied lines as it read them
  // would leave the object d behind.
  const std::string good = "system services extension-service service-daemon d = address=h:1\n";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    std::string err;
    EXPECT_FALSE(platform::ConfigDb::LoadText(good + row.line + "\n", err));
    EXPECT_EQ(err, row.err);
    tav_object_t* object = nullptr;
    const char* daemon[] = {"system",         "services", "extension-service",
                            "service-daemon", "d",        nullptr};
    EXPECT_EQ(tav_get_object_by_path(nullptr, daemon, &object, 0), 0);  // nothing applied
  }
}

// A refused text changes nothing; an accepted one replaces the whole tree. An object found
// before keeps reading the configuration it was found in, objects below it included, until it
// is released; that configuration goes with its last release.
TEST_F(ConfigDbStandIn, ReplaceTextSwapsTheWholeTreeAndHeldObjectsKeepTheirs) {
  std::string err;
  ASSERT_TRUE(platform::ConfigDb::LoadText(kPrefix + " clear-text = port=1\n", err));
  // x is not a number, so the text is refused. The count of 1 shows that the attempt left no
  // second tree behind.
  EXPECT_FALSE(platform::ConfigDb::ReplaceText(kPrefix + " clear-text = port=x\n", err));
  EXPECT_EQ(platform::ConfigDb::TreesAlive(), 1u);
  tav_object_t* held = nullptr;
  ASSERT_NE(tav_get_object_by_path(nullptr, kGrpc, &held, 0), 0);  // still there
  tav_object_t* clearText = nullptr;
  ASSERT_NE(tav_get_object_by_name(held, "clear-text", &clearText, 0), 0);
  // A plain pointer to the value's text, compared again after the replace: the text has to live as
  // long as the held configuration does.
  const char* port = tav_get_attribute(clearText, "port");
  ASSERT_STREQ(port, "1");

  ASSERT_TRUE(platform::ConfigDb::ReplaceText("system services extension-service\n", err));
  // This goes into the new current tree. Reading it back after held is released shows that the
  // release freed the old tree and not this one.
  platform::ConfigDb::SetAttribute({"system", "services", "extension-service"}, "a", "b");
  EXPECT_FALSE(platform::HeldObject({"system", "services", "extension-service", "request-response",
                                     "grpc"}));
  EXPECT_STREQ(port, "1");
  EXPECT_STREQ(tav_get_attribute(clearText, "port"), "1");
  EXPECT_EQ(platform::ConfigDb::TreesAlive(), 2u);  // the current one and the held one
  // Releasing held alone brings the count down to 1, so clearText, found by name below it, does
  // not keep the tree alive. Neither clearText nor port may be used from here on.
  tav_release_object(&held);
  EXPECT_EQ(platform::ConfigDb::TreesAlive(), 1u);
  std::string value;
  EXPECT_TRUE(platform::HeldObject({"system", "services", "extension-service"}).Attribute("a", value));
  EXPECT_EQ(value, "b");
}

// Readers on other threads while the configuration is replaced again and again: each reads one
// whole configuration or the other, and no replaced one outlives its readers.
TEST_F(ConfigDbStandIn, ReadersOnOtherThreadsDuringReplaces) {
  const std::vector<std::string> daemon = {"system", "services", "extension-service",
                                           "service-daemon", "d"};
  // Even numbers give host-0 and odd ones host-1, so successive replaces always change the value,
  // and any other address is a wrong read.
  auto text = [](int n) {
    return "system services extension-service service-daemon d = address=host-" +
           std::to_string(n % 2) + ":1\n";
  };
  std::string err;
  ASSERT_TRUE(platform::ConfigDb::ReplaceText(text(0), err));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done) {
        std::string address;
        // A new HeldObject on each pass looks the path up again and lets go of its tree when the
        // pass ends. A moment without any tree during a replace would show as a failed read.
        platform::HeldObject object(daemon);
        if (!object.Attribute("address", address) ||
            (address != "host-0:1" && address != "host-1:1")) {
          ++wrong;
        }
        ++reads;
      }
    });
  }
  bool replaced = true;
  // A refused replace ends the loop but is checked only after the joins: returning from the test
  // with threads still joinable would terminate the process.
  for (int n = 1; n <= 2000 && replaced; ++n) replaced = platform::ConfigDb::ReplaceText(text(n), err);
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_TRUE(replaced) << err;
  // Without this, readers that never ran would pass the check for zero wrong reads.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(platform::ConfigDb::TreesAlive(), 1u);
}

}  // namespace

// The translation table through kwmd and back: each message goes from a Thrift client through
// kwmd (Thrift to protobuf) to a service daemon that answers with the very same protobuf bytes,
// and back (protobuf to Thrift). The reply struct must equal the request struct.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "TranslationService.h"
#include "tests/e2e/KwmdFixture.h"

namespace e2e {
namespace {

using namespace kwmtest_thrift;

// The binary encoding of a struct: equal encodings mean equal values, also for the shared
// pointers of recursive fields, which the generated operator== compares by address.
template <typename T>
std::string Encoded(const T& value) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  value.write(&protocol);
  return buffer->getBufferAsString();
}

class TranslationThroughKwmdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    echo_ = new DaemonProcess();
    ASSERT_TRUE(echo_->Start({ECHO_SERVICED_PATH, "--listen", "127.0.0.1:0"})) << echo_->output();
    kwmd_ = new Kwmd();
    std::ifstream descriptor(TRANSLATION_DESCRIPTOR_PATH);
    std::ostringstream text;
    text << descriptor.rdbuf();
    kwmd_->root().WriteFile("usr/lib/movi/translation.json", text.str());
    std::string config = Kwmd::ConfigText("127.0.0.1:1") +
                         "system services extension-service service-daemon echo-serviced = "
                         "address=127.0.0.1:" +
                         std::to_string(echo_->port()) + "\n";
    ASSERT_TRUE(kwmd_->Start(config)) << kwmd_->output();
    ASSERT_NE(kwmd_->output().find("kwmtest (12 RPCs)"), std::string::npos) << kwmd_->output();
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(kwmd_->Stop(), 0);
    EXPECT_EQ(echo_->Stop(), 0);
    delete kwmd_;
    delete echo_;
  }

  TranslationThroughKwmdTest()
      : connection_(kwmd_->port(), "kwmtest.TranslationService") {}

  TranslationServiceClient client() {
    return TranslationServiceClient(connection_.multiplexed);
  }

  static DaemonProcess* echo_;
  static Kwmd* kwmd_;
  SampleConnection connection_;
};

DaemonProcess* TranslationThroughKwmdTest::echo_ = nullptr;
Kwmd* TranslationThroughKwmdTest::kwmd_ = nullptr;

Leaf MakeLeaf(const std::string& name, int32_t value) {
  Leaf leaf;
  leaf.__set_name(name);
  leaf.__set_value(value);
  return leaf;
}

Scalars MakeScalars() {
  Scalars s;
  s.__set_f_int32(-2147483647 - 1);
  s.__set_f_sint32(-1);
  s.__set_f_sfixed32(2147483647);
  s.__set_f_int64(-9223372036854775807LL - 1);
  s.__set_f_sint64(-9223372036854775807LL - 1);
  s.__set_f_sfixed64(9223372036854775807LL);
  s.__set_f_uint32("4294967295");
  s.__set_f_fixed32("0");
  s.__set_f_uint64("18446744073709551615");
  s.__set_f_fixed64("1");
  s.__set_f_float(1.5);
  s.__set_f_double(-0.1);
  s.__set_f_bool(false);
  s.__set_f_enum(300);
  s.__set_f_string("text");
  s.__set_f_bytes("bin");
  s.__set_f_message(MakeLeaf("leaf", 0));
  s.__set_f_mid_number(7);
  s.__set_f_high_number("far");
  return s;
}

Repeated MakeRepeated() {
  Repeated r;
  r.__set_p_int32({0, -1, 2147483647});
  r.__set_p_sint32({-2, 3});
  r.__set_p_sfixed32({-5});
  r.__set_p_int64({-9223372036854775807LL - 1, 1});
  r.__set_p_sint64({-1, 0});
  r.__set_p_sfixed64({42});
  r.__set_p_uint32({"0", "4294967295"});
  r.__set_p_fixed32({"7"});
  r.__set_p_uint64({"18446744073709551615"});
  r.__set_p_fixed64({"2", "3"});
  r.__set_p_float({0.5, -2});
  r.__set_p_double({1e300});
  r.__set_p_bool({true, false, true});
  r.__set_p_enum({-1, 300});
  r.__set_r_string({"a", "", "c"});
  r.__set_r_bytes({"x"});
  r.__set_r_message({MakeLeaf("one", 1), MakeLeaf("two", 2)});
  r.__set_u_int32({-3, 4});
  r.__set_u_sint32({-4});
  r.__set_u_sfixed32({5, 6});
  r.__set_u_int64({7});
  r.__set_u_sint64({-8});
  r.__set_u_sfixed64({9});
  r.__set_u_uint32({"10"});
  r.__set_u_fixed32({"11"});
  r.__set_u_uint64({"12"});
  r.__set_u_fixed64({"13"});
  r.__set_u_float({14.25});
  r.__set_u_double({-15.5});
  r.__set_u_bool({false});
  r.__set_u_enum({1});
  return r;
}

Choice MakeChoice() {
  Choice c;
  c.__set_before(1);
  ChoicePick pick;
  pick.__set_pick_leaf(MakeLeaf("picked", 6));
  c.__set_pick(pick);
  ChoiceOther other;
  other.__set_other_u64("18446744073709551615");
  c.__set_other(other);
  c.__set_after(7);
  return c;
}

Maps MakeMaps() {
  Maps m;
  MapsCountsEntry count;
  count.__set_key("apples");
  count.__set_value(3);
  MapsLeavesEntry leaf;
  leaf.__set_key(-1);
  leaf.__set_value(MakeLeaf("mapped", 9));
  MapsNamesEntry name;
  name.__set_key("18446744073709551615");
  name.__set_value("max");
  m.__set_counts({count});
  m.__set_leaves({leaf});
  m.__set_names({name});
  return m;
}

Tree MakeTree() {
  Tree leaf;
  leaf.__set_value(3);
  Tree left;
  left.__set_value(2);
  left.__set_children({leaf, leaf});
  Forest forest;
  forest.__set_trees({leaf});
  Tree root;
  root.__set_value(1);
  root.__set_left(std::make_shared<Tree>(left));
  root.__set_forest(forest);
  return root;
}

// Sends `sent` through the RPC that `call` names and expects it back unchanged.
template <typename Message>
void ExpectRoundTrip(const char* what, TranslationServiceClient& c,
                     void (TranslationServiceClient::*call)(Message&, const Message&,
                                                            const std::string&),
                     const Message& sent) {
  SCOPED_TRACE(what);
  Message reply;
  (c.*call)(reply, sent, "");
  EXPECT_EQ(Encoded(reply), Encoded(sent)) << reply;
}

TEST_F(TranslationThroughKwmdTest, EveryMessageOfTheTableComesBackUnchanged) {
  TranslationServiceClient c = client();
  ExpectRoundTrip("Scalars", c, &TranslationServiceClient::callScalars, MakeScalars());
  ExpectRoundTrip("Repeated", c, &TranslationServiceClient::callRepeated, MakeRepeated());
  {
    Required sent;
    sent.__set_id(0);
    sent.__set_name("");
    sent.__set_leaf(MakeLeaf("", -1));
    ExpectRoundTrip("Required", c, &TranslationServiceClient::callRequired, sent);
  }
  ExpectRoundTrip("Choice", c, &TranslationServiceClient::callChoice, MakeChoice());
  ExpectRoundTrip("Maps", c, &TranslationServiceClient::callMaps, MakeMaps());
  ExpectRoundTrip("Tree", c, &TranslationServiceClient::callTree, MakeTree());
  {
    Everything sent;
    sent.__set_scalars(MakeScalars());
    sent.__set_repeated(MakeRepeated());
    sent.__set_choice(MakeChoice());
    sent.__set_maps(MakeMaps());
    sent.__set_tree(MakeTree());
    sent.__set_many({MakeScalars(), Scalars()});
    Nest inner;
    inner.__set_payload("deep");
    Nest nest;
    nest.__set_payload("top");
    nest.__set_inner(std::make_shared<Nest>(inner));
    sent.__set_nest(nest);
    ExpectRoundTrip("Everything", c, &TranslationServiceClient::callEverything, sent);
  }
}

// A message of another package, reached through the RPC package's imports.
TEST_F(TranslationThroughKwmdTest, ImportedPackageMessageComesBackUnchanged) {
  Plain3 sent;
  sent.__set_f_int32(-7);
  sent.__set_f_string("three");
  sent.__set_f_uint64("5");
  sent.__set_f_double(2.25);
  Leaf3 leaf;
  leaf.__set_name("l3");
  sent.__set_f_leaf(leaf);
  sent.__set_packed_default({1, 2, 3});
  sent.__set_unpacked({-1});
  sent.__set_texts({"x", "y"});
  Plain3Pick pick;
  pick.__set_pick_text("chosen");
  sent.__set_pick(pick);
  Plain3AttrsEntry attr;
  attr.__set_key("k");
  attr.__set_value("v");
  sent.__set_attrs({attr});
  sent.__set_f_bool(true);
  sent.__set_f_float(0.125);
  sent.__set_f_sint64(-9);
  TranslationServiceClient c = client();
  ExpectRoundTrip("Plain3", c, &TranslationServiceClient::callPlain3, sent);
}

}  // namespace
}  // namespace e2e

// Registering packages with a running kwmd: kwm-register and kwmd.Registry against a real kwmd
// process, the registered packages' RPCs served by the grpc++ test service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thrift/TApplicationException.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "Registry.h"  // generated from examples/kwmd_registry.thrift
#include "Session.h"   // generated from examples/kwmd_session.thrift
#include "libkwm/infra/ThriftSocket.h"
#include "tests/e2e/RegistrationFixture.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/PamLogin.h"
#include "tests/support/TempDir.h"

namespace e2e {

// The tests dereference this pointer without a null check, so it has to be set before a test body
// runs. Being static, one service process is shared by the tests of the fixture; a test that must
// kill its service starts its own.
kwmtest::TestServiceProcess* RegistrationTest::service_ = nullptr;

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::T_CALL;
using apache::thrift::protocol::T_STOP;
using apache::thrift::protocol::T_STRING;
using apache::thrift::protocol::T_STRUCT;
using apache::thrift::protocol::TProtocol;
using ::testing::HasSubstr;
using ::testing::Not;

// The constructor takes host, port and service name. Its protocol member is the plain one under
// the client: messages written straight to it must carry the service name themselves, as in
// "kwmd.Registry:RegisterService".
typedef ThriftConnection<kwmd_thrift::RegistryClient> RegistryConnection;

// Start of the exception text for a call that ended with a gRPC status. The tests compare whole
// strings, so the trailing blank counts: the method name follows it directly.
const char kStatusPrefix[] = "TMultiplexedProcessor: RPC Execution for method ";

// The text and type of the TApplicationException that `call` throws; fails without one.
template <typename Call>
std::pair<int, std::string> ExceptionOf(Call call) {
  // Other exception types, such as a failed connection, pass through to the caller; the thread
  // that makes the held call depends on this and catches them itself.
  try {
    call();
  } catch (const TApplicationException& e) {
    return {e.getType(), e.what()};
  }
  // ADD_FAILURE records the failure and goes on, which a function with a return value needs, as
  // FAIL() would return void. The type -1 matches neither UNKNOWN_METHOD nor 7, so the caller's
  // own comparison fails as well.
  ADD_FAILURE() << "no TApplicationException";
  return {-1, ""};
}

// An IPv4 address of this machine other than loopback, or "" when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  // A failed lookup counts as having no address, so the tests that need one are skipped rather
  // than failed.
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  // The loop ends at the first address found, so a machine with several gets the one listed first.
  for (ifaddrs* entry = list; entry != nullptr && found.empty(); entry = entry->ifa_next) {
    // An interface can be listed without an address, so the null check has to come before the
    // family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if ((entry->ifa_flags & IFF_UP) == 0 || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    char text[INET_ADDRSTRLEN];
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    // The text is copied into a std::string here, so it outlives both the buffer and the list
    // freed below. If the conversion fails, found stays empty and the search goes on.
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

// Covers the way from registration to a served call and to the stored files, without a restart in
// between. The second half registers the same package again and calls it over the connection
// opened before, so a replacement must reach connections that already exist.
TEST_F(RegistrationTest, RegisteredPackagesAreServedAtOnceAndStored) {
  StartKwmd();
  RegisterAll("v1");
  EXPECT_EQ(kwmd_.root().ReadFile("opt/lib/movi/kwmtest.json"),
            RegisteredPackageText("kwmtest", "v1"));
  // One line per package: name, target, skip-login-check setting. The middle part is empty because
  // no --target was given; with one, the line reads "kwmtest;TARGET;false".
  EXPECT_EQ(kwmd_.root().ReadFile("opt/lib/movi/reg_package_map"),
            "kwmtest;;false\nregleaf;;false\nregmiddle;;false\n");
  TopConnection connection("127.0.0.1", kwmd_.port(), "kwmtest.TestService");
  registration_thrift::Top reply;
  connection.client.Echo(reply, SampleTop(7));  // no target: the address of test-serviced
  EXPECT_EQ(reply, SampleTop(7));

  // Again with a daemon name kwmd knows no address for: the target serves it.
  std::string printed;
  ASSERT_EQ(Register("kwmtest", RegisteredPackageText("kwmtest", "v2", "unconfigured"),
                     {"--target", service_->target()}, &printed),
            0)
      << printed;
  EXPECT_EQ(printed, Printed("kwm-register: registered kwmtest"));
  connection.client.Echo(reply, SampleTop(8));
  EXPECT_EQ(reply, SampleTop(8));
  EXPECT_THAT(kwmd_.root().ReadFile("opt/lib/movi/reg_package_map"),
              HasSubstr("kwmtest;" + service_->target() + ";false\n"));
}

// These refusals come from the content of the text or from the register id. One good registration
// goes first, so that there is a package map whose bytes can be compared afterwards.
TEST_F(RegistrationTest, RefusalsCarryTheRegistrysTextAndWriteNothing) {
  StartKwmd();
  ASSERT_EQ(Register("regleaf", RegisteredPackageText("regleaf", "v1")), 0);
  const std::string before = kwmd_.root().ReadFile("opt/lib/movi/reg_package_map");
  struct Case {
    const char* what;
    std::string id, text, error;
  } cases[] = {
      {"a fixed package", "fixed", registrytest::Text({registrytest::SimplePackage("sample")}),
       "Updating unchangeable Package sample is not allowed"},
      {"an import of a fixed package", "importer",
       registrytest::Text({registrytest::SimplePackage("importer", "sample")}),
       "Package importer imports from an unchangeable package sample"},
      {"no JSON", "broken", "{\"packageTable\":[",
       "Could not parse JSON content, please check the syntax"},
      {"a register id with a slash", "../x", RegisteredPackageText("regleaf", "v2"),
       "Invalid register id: a register id is a file name without \"/\" or NUL characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string printed;
    EXPECT_EQ(Register(c.id, c.text, {}, &printed), 1);
    EXPECT_EQ(printed, PrintedError("kwm-register: refused: " + c.error));
    EXPECT_FALSE(kwmd_.root().Exists("opt/lib/movi/" + c.id + ".json"));
    // For the id "../x" the joined path opt/lib/movi/../x.json means opt/lib/x.json, one directory
    // up. Checking that name directly shows that the id did not lead a write out of the directory.
    EXPECT_FALSE(kwmd_.root().Exists("opt/lib/x.json"));
  }
  EXPECT_EQ(kwmd_.root().ReadFile("opt/lib/movi/reg_package_map"), before);
}

// A refused registration changes nothing: kwm-register shows the text and exits with 1, its
// RPCs are not served, the stored files stay as they were and the earlier version is served,
// now and after a restart. Refused are: what cannot be stored (a failed write of either file),
// register ids and targets a stored file cannot keep, and a text that drops a package another
// one imports.
TEST_F(RegistrationTest, ARefusedRegistrationChangesNothingNowOrAfterARestart) {
  using registrytest::Text;
  StartKwmd();
  // Builds one descriptor text from several packages, by default the three registered ones. The
  // last row passes only two of them, which leaves out regleaf while regmiddle still imports it.
  auto texts = [](const std::string& version, const std::string& daemon,
                  std::vector<std::string> packages = {kRegisteredPackages[0],
                                                       kRegisteredPackages[1],
                                                       kRegisteredPackages[2]}) {
    std::vector<std::string> elements;
    for (const std::string& package : packages) {
      elements.push_back(RegisteredPackage(package, version, daemon));
    }
    return Text(elements);
  };
  const std::string all = texts("v1", "test-serviced");
  ASSERT_EQ(Register("all", all), 0);
  const std::string map = kwmd_.root().ReadFile("opt/lib/movi/reg_package_map");
  // Served, v2 would fail every call: its daemon has no address.
  const std::string v2 = texts("v2", "unconfigured");
  // This package names a daemon that does have an address. If a refused registration were loaded
  // after all, its Echo would no longer be answered with UNKNOWN_METHOD, and the check below would
  // notice.
  const std::string fresh = Text({registrytest::Package(
      "fresh", "", {registrytest::Message("Top", {registrytest::Field("1", "number")})},
      {registrytest::Rpc("/fresh.TestService/Echo", "Top", "Top", "test-serviced")})});
  // Opens new connections each time, so it can run after each row and again after the restart. It
  // checks both sides: the v1 package still answers, and the refused new package is still unknown.
  auto expectServedAsBefore = [&] {
    TopConnection connection("127.0.0.1", kwmd_.port(), "kwmtest.TestService");
    registration_thrift::Top reply;
    EXPECT_NO_THROW(connection.client.Echo(reply, SampleTop(5)));
    EXPECT_EQ(reply, SampleTop(5));
    TopConnection unserved("127.0.0.1", kwmd_.port(), "fresh.TestService");
    EXPECT_EQ(ExceptionOf([&] { unserved.client.Echo(reply, SampleTop(6)); }).first,
              TApplicationException::UNKNOWN_METHOD);
  };
  // The test reaches the files through the root directory of this kwmd, while the error texts name
  // the path as kwmd sees it, without that prefix. Hence the two separate strings.
  const std::string dir = kwmd_.root().path() + "/opt/lib/movi/";
  const std::string written = "Error writing file /opt/lib/movi/";
  struct Row {
    const char* what;
    std::string id, text;
    std::vector<std::string> options;
    std::string failingFile;  // made to fail every write (ENOSPC) for the row
    std::string error;
  };
  // The rows share one running kwmd and one stored state, so each row also relies on the refusals
  // before it having left nothing behind. An empty failingFile means that writes work and the
  // input itself is refused.
  const Row rows[] = {
      {"the service file cannot be written", "all", v2, {}, ".register.tmp",
       written + "all.json to store the JSON content"},
      {"the map cannot be written", "all", v2, {}, ".reg_package_map.tmp",
       written + "reg_package_map to store registered packages"},
      {"a new package that cannot be stored", "fresh", fresh, {}, ".register.tmp",
       written + "fresh.json to store the JSON content"},
      {"an empty register id", "", fresh, {}, "",
       "Invalid register id: a register id must not be empty"},
      {"register id ..", "..", fresh, {}, "",
       "Invalid register id: a register id must not start with \".\""},
      {"a hidden register id", ".hidden", fresh, {}, "",
       "Invalid register id: a register id must not start with \".\""},
      {"a register id with a newline", "a\nb", fresh, {}, "",
       "Invalid register id: a register id must not hold control characters"},
      {"a register id of 300 characters", std::string(300, 'L'), fresh, {}, "",
       "Invalid register id: a register id must not be longer than 200 characters"},
      {"a target with a blank", "fresh", fresh, {"--target", "127.0.0.1 :1"}, "",
       "Invalid target: a target must not hold blanks or control characters"},
      {"a target with a newline", "fresh", fresh, {"--target", "127.0.0.1:1\nx;;true"}, "",
       "Invalid target: a target must not hold blanks or control characters"},
      {"a dropped import", "all", texts("v1", "test-serviced", {"regmiddle", "kwmtest"}), {}, "",
       "Re-registering all without package regleaf is refused: package regmiddle imports it and "
       "no other descriptor file holds it"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.failingFile.empty()) {
      // The link sits under the temporary file's name, so opening that name leads to /dev/full.
      // symlink() fails if the name exists, so a temporary file left by an earlier row would stop
      // the test here.
      ASSERT_EQ(symlink("/dev/full", (dir + row.failingFile).c_str()), 0);
    }
    std::string printed;
    EXPECT_EQ(Register(row.id, row.text, row.options, &printed), 1);
    EXPECT_EQ(printed, PrintedError("kwm-register: refused: " + row.error));
    // unlink removes the link and not the device. The result is not checked, but the name is among
    // those that must be gone after the loop.
    if (!row.failingFile.empty()) unlink((dir + row.failingFile).c_str());
    EXPECT_EQ(kwmd_.root().ReadFile("opt/lib/movi/all.json"), all);
    EXPECT_EQ(kwmd_.root().ReadFile("opt/lib/movi/reg_package_map"), map);
    expectServedAsBefore();
  }
  // The names are what the refused ids would have produced with ".json" added: "" gives ".json",
  // ".." gives "...json" and ".hidden" gives ".hidden.json". The others are names for temporary
  // and set-aside files.
  for (const char* name : {"fresh.json", ".json", "...json", ".hidden.json", ".register.tmp",
                           ".register.old", ".reg_package_map.tmp"}) {
    EXPECT_FALSE(kwmd_.root().Exists(std::string("opt/lib/movi/") + name)) << name;
  }

  // The exit status is checked before the second start, so that the restart works on files left by
  // a regular stop.
  ASSERT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
  StartKwmd();  // a restart serves the same
  EXPECT_THAT(kwmd_.output(), Not(HasSubstr("descriptor load failed")));
  expectServedAsBefore();
}

// Every form of gRPC target is accepted and stored as given; those that reach the test service
// serve the package's calls there.
TEST_F(RegistrationTest, EveryGrpcTargetFormIsAccepted) {
  StartKwmd();
  RegisterAll("v1");
  const std::string port = std::to_string(service_->port());
  struct Row {
    std::string target;
    // With false, the test checks only that the target is accepted and stored, and makes no call.
    bool reachesTheService;
  };
  const Row rows[] = {
      {"127.0.0.1:" + port, true},         {"ipv4:127.0.0.1:" + port, true},
      {"dns:///127.0.0.1:" + port, true},  {"localhost:" + port, false},
      {"[::1]:" + port, false},            {"ipv6:[::1]:" + port, false},
      {"unix:/run/kwm-test.sock", false},  {"unix:///run/kwm-test.sock", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    std::string printed;
    // The text's daemon has no address: only the target can serve the calls.
    ASSERT_EQ(Register("kwmtest", RegisteredPackageText("kwmtest", "v1", "unconfigured"),
                       {"--target", row.target}, &printed),
              0)
        << printed;
    // Each round replaces the line of the round before, so finding the exact target shows that
    // this registration was stored, and stored without being rewritten to another form.
    EXPECT_THAT(kwmd_.root().ReadFile("opt/lib/movi/reg_package_map"),
                HasSubstr("kwmtest;" + row.target + ";false\n"));
    if (!row.reachesTheService) continue;
    TopConnection connection("127.0.0.1", kwmd_.port(), "kwmtest.TestService");
    registration_thrift::Top reply;
    connection.client.Echo(reply, SampleTop(9));
    EXPECT_EQ(reply, SampleTop(9));
  }
}

// A call that hangs keeps its packages in use while two replacements are tried; killing the
// service then ends the call and frees them. The order matters: wait for the call to arrive, try
// to replace, kill, join, then register again.
TEST_F(RegistrationTest, PackagesUnderACallAreRefusedWithTheRegistrysText) {
  kwmtest::TestServiceProcess hanging;  // its own: ended to let the held call go
  ASSERT_TRUE(hanging.ok());
  StartKwmd();
  // With this target the calls go to the hanging service of this test, not to the shared one, so
  // killing it cannot disturb other tests.
  RegisterAll("v1", {"--target", hanging.target()});
  // Carries the text out of the thread. Exactly one of the two set_value calls takes effect: the
  // first is reached only if ExceptionOf returns, and the handler runs if the connection or the
  // call throws something else.
  std::promise<std::string> outcome;
  std::thread caller([&] {
    try {
      TopConnection connection("127.0.0.1", kwmd_.port(), "kwmtest.TestService");
      registration_thrift::Top reply;
      outcome.set_value(ExceptionOf([&] { connection.client.Hang(reply, SampleTop(1)); }).second);
    } catch (const std::exception& e) {
      outcome.set_value(std::string("connection failed: ") + e.what());
    }
  });

  // Once the call holds its package reference, no package it reaches can be replaced. It holds
  // it once kwmd connects to the daemon for it (a registration made before could itself turn the
  // call away at the upgrade barrier).
  ASSERT_TRUE(kwmtest::WaitFor([&] { return TcpConnectionsTo(kwmd_.pid(), hanging.port()) > 0; }));
  std::string printed;
  // The held call is to kwmtest, yet regleaf is refused too, since the call reaches it through
  // imports. The next registration tries the called package itself.
  EXPECT_EQ(Register("regleaf", RegisteredPackageText("regleaf", "v2"), {}, &printed), 1);
  EXPECT_EQ(printed, PrintedError("kwm-register: refused: " + ReferencedText("regleaf")));
  EXPECT_EQ(Register("kwmtest", RegisteredPackageText("kwmtest", "v2"), {}, &printed), 1);
  EXPECT_EQ(printed, PrintedError("kwm-register: refused: " + ReferencedText("kwmtest")));
  EXPECT_EQ(kwmd_.root().ReadFile("opt/lib/movi/kwmtest.json"),
            RegisteredPackageText("kwmtest", "v1"));

  // Without this the held call would not return and join() would wait for it. The call then ends
  // with the status UNAVAILABLE, which the caller's exception text shows.
  hanging.Kill();
  caller.join();
  EXPECT_THAT(outcome.get_future().get(), HasSubstr("GRPC_STATUS_UNAVAILABLE"));
  // Tried repeatedly, because the caller can have its exception before kwmd has let go of the
  // packages. Each try refills printed, so a failure shows the last refusal.
  EXPECT_TRUE(kwmtest::WaitFor([&] {
    return Register("regleaf", RegisteredPackageText("regleaf", "v3"), {}, &printed) == 0;
  })) << printed;
}

// Requests are written field by field, because the generated client cannot produce these malformed
// forms. All of them go over one connection, and a correct registration over that same connection
// at the end shows that each bad message was read to its end.
TEST_F(RegistrationTest, MalformedRequestsGetAnExceptionAndTheConnectionStaysUsable) {
  StartKwmd();
  RegistryConnection connection("127.0.0.1", kwmd_.port(), "kwmd.Registry");
  TProtocol* wire = connection.protocol.get();
  // Each writes the argument struct of a RegisterService call.
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table may not capture anything. Each writes
    // only the fields; the loop writes the message, the enclosing struct and its stop field.
    void (*arguments)(TProtocol*);
  } cases[] = {
      {"no request struct", [](TProtocol*) {}},
      {"the request as a string",
       [](TProtocol* out) {
         // Field id 1 is the right one but its type is string where a struct is expected. The
         // error is the same as for a request that is not there at all.
         out->writeFieldBegin("request", T_STRING, 1);
         out->writeString(RegisteredPackageText("regleaf", "v1"));
         out->writeFieldEnd();
       }},
      {"a request without its register id",
       [](TProtocol* out) {
         out->writeFieldBegin("request", T_STRUCT, 1);
         out->writeStructBegin("RegisterRequest");
         out->writeFieldBegin("descriptor", T_STRING, 1);
         out->writeString(RegisteredPackageText("regleaf", "v1"));
         out->writeFieldEnd();
         // This stop ends the inner request struct. The one for the argument struct is written in
         // the loop, and without either of them the reader would take the following bytes for
         // another field.
         out->writeFieldStop();
         out->writeStructEnd();
         out->writeFieldEnd();
       }},
  };
  int32_t seqid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The service name and colon are written by hand, because wire is the plain protocol and does
    // not add them as a multiplexed one would.
    wire->writeMessageBegin("kwmd.Registry:RegisterService", T_CALL, ++seqid);
    wire->writeStructBegin("RegisterService_args");
    c.arguments(wire);
    wire->writeFieldStop();
    wire->writeStructEnd();
    wire->writeMessageEnd();
    wire->getTransport()->flush();
    kwmd_thrift::RegisterReply reply;
    // Only the receiving half of the generated call is used, as the request has already been
    // written and flushed by hand.
    auto error = ExceptionOf([&] { connection.client.recv_RegisterService(reply); });
    // The type is the same 7 as for the other calls here that end with a gRPC status; an unknown
    // method has a type of its own.
    EXPECT_EQ(error.first, 7);
    EXPECT_EQ(error.second, std::string(kStatusPrefix) +
                                "RegisterService failed with status: "
                                "GRPC_STATUS_INVALID_ARGUMENT Details: RegisterRequest (argument "
                                "field 1) with its descriptor (1) and register_id (2) not "
                                "received\n");
  }
  // Not even the directory may exist, as no registration has succeeded so far in this test.
  EXPECT_FALSE(kwmd_.root().Exists("opt/lib/movi"));
  // Uses a connection of its own. The service name is known and only the method is not, so the
  // error names the method and the RPC path looked for.
  auto unknown = ExceptionOf([&] {
    ThriftConnection<kwmd_thrift::RegistryClient> other("127.0.0.1", kwmd_.port(), "kwmd.Registry");
    other.protocol->writeMessageBegin("kwmd.Registry:Unregister", T_CALL, 1);
    other.protocol->writeStructBegin("args");
    other.protocol->writeFieldStop();
    other.protocol->writeStructEnd();
    other.protocol->writeMessageEnd();
    other.transport->flush();
    kwmd_thrift::RegisterReply reply;
    other.client.recv_RegisterService(reply);
  });
  EXPECT_EQ(unknown.first, TApplicationException::UNKNOWN_METHOD);
  EXPECT_EQ(unknown.second, "Invalid method name: 'Unregister' (no RPC /kwmd.Registry/Unregister)");

  kwmd_thrift::RegisterRequest request;
  request.__set_descriptor(RegisteredPackageText("regleaf", "v1"));
  // The register id names the stored file and need not equal a package name: here "leaf" holds the
  // package regleaf.
  request.__set_register_id("leaf");
  kwmd_thrift::RegisterReply reply;
  connection.client.RegisterService(reply, request);
  EXPECT_TRUE(reply.registered) << reply.error;
  EXPECT_EQ(reply.error, "");
}

// Tries the same registration twice from an address that is not loopback, first with the command
// and then with the generated client, so the refusal is shown to come from kwmd and not from the
// command.
TEST_F(RegistrationTest, ANonLocalPeerIsRefusedAndNothingIsLoadedOrWritten) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no address other than loopback";
  // Calls skip authentication here: that opens the registry to no other peer.
  StartKwmd(ConfigText(8, true, address));
  std::string printed;
  // The last argument makes the command connect to this address; the other tests leave it out and
  // use the default.
  EXPECT_EQ(Register("kwmtest", RegisteredPackageText("kwmtest", "v1"), {}, &printed, address), 1);
  const std::string denied =
      std::string(kStatusPrefix) +
      "RegisterService failed with status: GRPC_STATUS_UNAUTHENTICATED Details: Client is not "
      "authenticated";
  // The wording differs from "refused: " plus a registry text: here the call itself failed with an
  // exception, and the command shows that exception's text.
  EXPECT_EQ(printed, PrintedError("kwm-register: kwmd refused the registration: " + denied));

  RegistryConnection connection(address, kwmd_.port(), "kwmd.Registry");
  kwmd_thrift::RegisterRequest request;
  request.__set_descriptor(registrytest::Text({registrytest::SimplePackage("remote")}));
  request.__set_register_id("remote");
  kwmd_thrift::RegisterReply reply;
  auto error = ExceptionOf([&] { connection.client.RegisterService(reply, request); });
  EXPECT_EQ(error, std::make_pair(7, denied));
  EXPECT_FALSE(kwmd_.root().Exists("opt/lib/movi"));
  // Nothing was loaded either: the package's RPC is unknown, on the same connection.
  TopConnection calls(address, kwmd_.port(), "remote.S");
  registration_thrift::Top top;
  EXPECT_EQ(ExceptionOf([&] { calls.client.Echo(top, SampleTop(1)); }).first,
            TApplicationException::UNKNOWN_METHOD);
}

// Logs in over a non-loopback address, first through the command with a wrong password, a user
// without permission and a permitted user. Then it logs in directly and withdraws the permission
// while the connection stays open.
TEST_F(RegistrationTest, ANonLocalPeerRegistersOnceLoggedInAsAPermittedUser) {
  const std::string address = NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "this machine has no address other than loopback";
  kwmtest::TempDir pamDir;
  kwmtest::PamFiles pam(pamDir);
  // The environment and the login classes have to be in place before the start, since a child
  // process gets its environment when it is launched.
  kwmd_.SetEnvironment(kwmtest::PamChildEnvironment(pam));
  kwmtest::InstallLoginClasses(kwmd_.root());
  StartKwmd(ConfigText(8, true, address));
  // Writes the password file and returns the options that name it. The same file is overwritten
  // each time, so the options are good only until the next call.
  auto passwordFile = [&](const std::string& password) {
    pamDir.WriteFile("password", password + "\n");
    return std::vector<std::string>{"--password-file", pamDir.path() + "/password"};
  };

  struct Row {
    const char* what;
    std::string user, password;
    int status;
    std::string printed;
  };
  // A wrong password and a login class without permission give the same text, "Login failed", so
  // the output does not tell the two apart.
  const std::vector<Row> kRows = {
      {"wrong password", "alice", "bob-pw-2", 1,
       PrintedError("kwm-register: login as alice refused: Login failed")},
      {"login class without permission", "oper", "oper-pw-4", 1,
       PrintedError("kwm-register: login as oper refused: Login failed")},
      {"permitted user", "alice", "alice-pw-1", 0, Printed("kwm-register: registered remote")},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    std::vector<std::string> options = {"--user", row.user};
    for (const std::string& option : passwordFile(row.password)) options.push_back(option);
    std::string printed;
    EXPECT_EQ(Register("remote", registrytest::Text({registrytest::SimplePackage("remote")}),
                       options, &printed, address),
              row.status);
    EXPECT_EQ(printed, row.printed);
  }
  EXPECT_TRUE(kwmd_.root().Exists("opt/lib/movi/remote.json"));
  EXPECT_THAT(kwmd_.Traces(), Not(HasSubstr("alice-pw-1")));

  // The login class is asked again at each registration: a user who lost the permission since
  // the login is refused.
  RegistryConnection connection(address, kwmd_.port(), "kwmd.Registry");
  // A second service over the protocol of the same connection. The login has to arrive on the
  // connection that later registers, so opening another one for the session would not do.
  kwmd_thrift::SessionClient session(std::make_shared<apache::thrift::protocol::TMultiplexedProtocol>(
      connection.protocol, "kwmd.Session"));
  kwmd_thrift::LoginRequest login;
  login.__set_user("alice");
  login.__set_password("alice-pw-1");
  kwmd_thrift::LoginReply loggedIn;
  session.Login(loggedIn, login);
  ASSERT_TRUE(loggedIn.success);
  std::string classes = kwmd_.root().ReadFile("etc/kwm/login.classes");
  // 25 is the length of "class super-user perm=all", so exactly that text is replaced. Were it not
  // in the file, find would return npos and replace would throw, so a changed login class file
  // cannot pass unnoticed.
  classes.replace(classes.find("class super-user perm=all"), 25, "class super-user perm=none");
  kwmd_.root().WriteFile("etc/kwm/login.classes", classes);
  kwmd_thrift::RegisterRequest request;
  request.__set_descriptor(registrytest::Text({registrytest::SimplePackage("other")}));
  request.__set_register_id("other");
  kwmd_thrift::RegisterReply reply;
  // The status is PERMISSION_DENIED, not UNAUTHENTICATED: the user is still logged in on this
  // connection, but the class read from the changed file no longer permits the registry. kwmd was
  // not restarted in between.
  EXPECT_EQ(ExceptionOf([&] { connection.client.RegisterService(reply, request); }),
            std::make_pair(7, std::string(kStatusPrefix) +
                                  "RegisterService failed with status: "
                                  "GRPC_STATUS_PERMISSION_DENIED Details: kwmd.Registry refuses "
                                  "this connection: its user's login class does not permit it"));
}

// Exit status 2 stands for bad usage, unreadable files and no answer, while a refusal by kwmd
// exits with 1. The text to register is valid, so each row fails for the reason it names.
TEST_F(RegistrationTest, KwmRegisterExitsWithTwoForBadUsageAndNoAnswer) {
  StartKwmd();
  kwmd_.root().WriteFile("leaf.json", RegisteredPackageText("regleaf", "v1"));
  const std::string file = kwmd_.root().path() + "/leaf.json";
  const std::string here = "127.0.0.1:" + std::to_string(kwmd_.port());
  const std::string nobody = "127.0.0.1:" + std::to_string(kwmtest::ClosedLoopbackPort());
  struct Case {
    std::vector<std::string> args;
    // Only the beginning of the error line is compared. Rows that end in "(" leave open what the
    // command prints in the parentheses.
    std::string line;
  } cases[] = {
      {{"--connect", here, file}, "kwm-register: --id is required ("},
      {{"--connect", here, "--id", "x"}, "kwm-register: FILE is required ("},
      {{"--id", "x", "--bogus", file}, "kwm-register: unknown option --bogus ("},
      {{"--connect", "127.0.0.1", "--id", "x", file}, "kwm-register: --connect takes HOST:PORT ("},
      {{"--connect", here, "--id", "x", file, file}, "kwm-register: only one FILE is registered"},
      {{"--connect", here, "--id", "x", file + ".missing"},
       "kwm-register: cannot read " + file + ".missing\n"},
      {{"--connect", nobody, "--id", "x", file}, "kwm-register: no answer from kwmd at " + nobody},
      {{"--connect", here, "--password-file", file, "--id", "x", file},
       "kwm-register: --password-file goes with --user ("},
      {{"--connect", here, "--user", "alice", "--password-file", file + ".missing", "--id", "x",
        file},
       "kwm-register: cannot read the password of alice (" + file + ".missing)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv = {KwmRegisterPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    DaemonProcess command;
    EXPECT_EQ(command.Run(argv), 2);
    std::string printed = command.output();
    EXPECT_THAT(printed, HasSubstr("\n--stderr--\n" + c.line));
    // The marker "\n--stderr--\n" has two newlines and the error line ends with the third. A count
    // of 3 therefore also means that nothing with a newline went to standard output.
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << printed;  // one line
  }
  EXPECT_FALSE(kwmd_.root().Exists("opt/lib/movi"));
}

// The three packages in one text: files of /opt/lib/movi/ are loaded in directory order at a
// start, and a file whose imports come only from a later file would fail to load.
TEST_F(RegistrationTest, RegisteredPackagesComeBackAfterARestartWithTargetAndSetting) {
  const std::string config =
      ConfigText() + "system services extension-service traceoptions flag grpc\n";
  StartKwmd(config);
  std::vector<std::string> packages;
  for (const char* package : kRegisteredPackages) {
    // The daemon name has no address, so after the restart a call can be served only if the target
    // was read back from the map.
    packages.push_back(RegisteredPackage(package, "v1", "unconfigured"));
  }
  std::string printed;
  // One registration with one target and one setting covers all packages in the text; the map
  // checked at the end has a line with both for each of them.
  ASSERT_EQ(Register("all", registrytest::Text(packages),
                     {"--skip-login-check", "--target", service_->target()}, &printed),
            0)
      << printed;
  ASSERT_EQ(kwmd_.Stop(), 0) << kwmd_.output();
  // Empties the log between the runs, so that the traces checked below come from the second start
  // and not from the registration itself.
  kwmd_.root().WriteFile("var/log/kwm", "");

  StartKwmd(config);
  EXPECT_THAT(kwmd_.output(), HasSubstr("kwmtest (2 RPCs)"));
  TopConnection connection("127.0.0.1", kwmd_.port(), "kwmtest.TestService");
  registration_thrift::Top reply;
  connection.client.Echo(reply, SampleTop(3));  // "unconfigured" has no address: the target
  EXPECT_EQ(reply, SampleTop(3));
  const std::string traces = kwmd_.Traces();
  for (const char* package : kRegisteredPackages) {
    EXPECT_THAT(traces, HasSubstr("UpdatePackageInfo: Setting skipLoginCheck to 1 for package " +
                                  std::string(package)));
  }
  const std::string target = service_->target();
  EXPECT_EQ(
      kwmd_.root().ReadFile("opt/lib/movi/reg_package_map"),
      "kwmtest;" + target + ";true\nregleaf;" + target + ";true\nregmiddle;" + target + ";true\n");
}

// Where a connection's peer is, over real sockets of this machine.
TEST(PeerLocalityTest, LoopbackAndLocalSocketsAreLocalOthersAreNot) {
  struct Case {
    int family;
    const char* listen;
    const char* connect;
    PeerLocality expected;
  } cases[] = {
      {AF_INET, "127.0.0.1", "127.0.0.1", PeerLocality::kLocal},
      {AF_INET, "127.0.0.2", "127.0.0.2", PeerLocality::kLocal},  // anywhere in 127.0.0.0/8
      {AF_INET6, "::1", "::1", PeerLocality::kLocal},
      {AF_INET6, "::", "::ffff:127.0.0.1", PeerLocality::kLocal},  // IPv4-mapped loopback
  };
  auto connectPair = [](int family, const char* listenAt, const char* connectTo, int* accepted,
                        int* client) {
    // Zeroed, so the port is 0 and the system picks a free one at bind.
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
      v4->sin_family = AF_INET;
      inet_pton(AF_INET, listenAt, &v4->sin_addr);
      length = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
      v6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, listenAt, &v6->sin6_addr);
      length = sizeof *v6;
    }
    int server = socket(family, SOCK_STREAM, 0);
    int off = 0;
    // With IPV6_V6ONLY off, a listener on "::" also takes IPv4 connections, which the IPv4-mapped
    // row needs.
    if (family == AF_INET6) setsockopt(server, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    // getsockname writes the chosen port back into address. The conditions run in this order and
    // stop at the first failure, so the socket is checked before it is used.
    if (server < 0 || bind(server, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(server, 1) != 0 ||
        getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (server >= 0) close(server);
      return false;
    }
    if (family == AF_INET) {
      inet_pton(AF_INET, connectTo, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr);
    } else {
      inet_pton(AF_INET6, connectTo, &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr);
    }
    *client = socket(family, SOCK_STREAM, 0);
    // connect can finish before accept is called, because the system completes the connection into
    // the listen queue. That is why one thread can play both ends.
    bool ok = connect(*client, reinterpret_cast<sockaddr*>(&address), length) == 0;
    *accepted = ok ? accept(server, nullptr, nullptr) : -1;
    // Closing the listener does not affect the accepted connection. On success the two remaining
    // descriptors belong to the caller.
    close(server);
    return ok && *accepted >= 0;
  };
  // The added case keeps pointers into this string, so it has to stay alive and unchanged until
  // the loop is done.
  const std::string remote = NonLoopbackAddress();
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Connecting to the machine's own outside address gives a peer with that same address. It counts
  // as remote although both ends are on one machine, as only loopback addresses are local here.
  if (!remote.empty())
    all.push_back({AF_INET, remote.c_str(), remote.c_str(), PeerLocality::kRemote});
  for (const Case& c : all) {
    SCOPED_TRACE(c.connect);
    // Both start at -1 so that the failure path can tell whether a client socket was opened and
    // needs closing.
    int accepted = -1, client = -1;
    if (!connectPair(c.family, c.listen, c.connect, &accepted, &client)) {
      if (client >= 0) close(client);
      if (c.family == AF_INET6) continue;  // a machine without IPv6
      FAIL() << "no connection";
    }
    EXPECT_EQ(PeerLocalityOf(accepted), c.expected);
    close(accepted);
    close(client);
  }

  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::string address;
  // Local sockets have no IP address, so the address output is the fixed word "unix".
  EXPECT_EQ(PeerLocalityOf(pair[0], &address), PeerLocality::kLocal);
  EXPECT_EQ(address, "unix");
  close(pair[0]);
  close(pair[1]);
  // A pipe is a valid descriptor but not a socket, so it has no peer to ask about. The result must
  // be kUnknown and not kLocal, even though both ends are in this process.
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  EXPECT_EQ(PeerLocalityOf(pipeEnds[0], &address), PeerLocality::kUnknown);
  close(pipeEnds[0]);
  close(pipeEnds[1]);
}

}  // namespace
}  // namespace e2e

// kwmd's command-line settings applied to a configuration: they change only what the text
// configures, never making the extension service, a server or a listener it lacks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/DaemonConfig.h"
#include "platform/ConfigDb.h"

namespace {

using Path = platform::ConfigDb::Path;

const std::string kService = "system services extension-service";
const std::string kThrift = kService + " request-response thrift";
const Path kServicePath = {"system", "services", "extension-service"};
const Path kThriftPath = {"system", "services", "extension-service", "request-response", "thrift"};

// The path is taken by value, so the constants passed in stay unchanged.
Path Below(Path path, const std::string& name) {
  path.push_back(name);
  return path;
}

bool Exists(const Path& path) { return static_cast<bool>(platform::HeldObject(path)); }

// The port of the Thrift listener `listener`; "" when it has none.
std::string PortOf(const std::string& listener) {
  std::string port;
  platform::HeldObject(Below(kThriftPath, listener)).Attribute("port", port);
  return port;
}

class DaemonConfigTest : public ::testing::Test {
 protected:
  // ASSERT_TRUE returns from Load only: a text that is refused is reported as a failure, but the
  // calling test still runs on.
  void Load(const std::string& text) {
    std::string err;
    ASSERT_TRUE(platform::ConfigDb::ReplaceText(text, err)) << err;
  }
  // The configuration is shared by the whole process, so a text left loaded would reach the next
  // test.
  void TearDown() override { platform::ConfigDb::Clear(); }
};

TEST_F(DaemonConfigTest, ADaemonAddressGoesOnlyBelowAConfiguredExtensionService) {
  Load("system other\n");
  EXPECT_FALSE(kwmd::SetServiceDaemonAddress("d", "h:1"));
  EXPECT_FALSE(Exists(kServicePath));

  Load(kService + "\n");
  EXPECT_TRUE(kwmd::SetServiceDaemonAddress("d", "h:1"));
  EXPECT_EQ(kwmd::ServiceDaemonAddress("d"), "h:1");
}

TEST_F(DaemonConfigTest, APortGoesOnlyOnAConfiguredListener) {
  struct Row {
    const char* what;
    std::string text;
    bool applied;
    std::string clearTextPort;  // "" when there is none
    std::string sslPort;
  };
  // One port, 7, is applied to each text. With both listeners configured, clear-text moves from 1
  // to 7 and ssl keeps 2; ssl takes the 7 only where clear-text is absent.
  const Row rows[] = {
      {"clear-text", kThrift + " clear-text = port=1\n" + kThrift + " ssl = port=2\n", true, "7",
       "2"},
      {"ssl only", kThrift + " ssl = port=2\n", true, "", "7"},
      {"no listener", kThrift + " = sessions=4\n", false, "", ""},
      {"no Thrift object", kService + "\n", false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Load(row.text);
    EXPECT_EQ(kwmd::SetServerPort("thrift", 7), row.applied);
    EXPECT_EQ(PortOf("clear-text"), row.clearTextPort);
    // PortOf gives "" both for a missing listener and for one without a port, so existence is
    // checked apart: in the "ssl only" row no clear-text object may appear.
    EXPECT_EQ(Exists(Below(kThriftPath, "clear-text")), !row.clearTextPort.empty());
    EXPECT_EQ(PortOf("ssl"), row.sslPort);
    // The loaded text itself says whether the object may exist: the last row never mentions
    // thrift, so a refused port must not have created it.
    EXPECT_EQ(Exists(kThriftPath), row.text.find("thrift") != std::string::npos);
  }
}

}  // namespace

// The session pools (vosd client ids, ephemeral database names), the service-daemon sessions
// with the daemon's close callbacks at the teardown, and the open-configuration text.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "libkwm/infra/ClientManager.h"
#include "libkwm/infra/LogManager.h"
#include "tests/session/SessionTestSupport.h"

namespace {

using kwmtest::Manager;
using kwmtest::MemoryConnection;
using kwmtest::SystemLogCapture;
using kwmtest::TraceCapture;

constexpr int kThrift = LogManager::kFlagThrift;

// A fresh instance: both pools full, no callbacks. The previous one is ours to free.
void FreshManager() {
  ClientManager* old = Manager();
  ClientManager::ResetInstance();
  delete old;
  Manager();
}

std::vector<int> AcquireAllIds() {
  std::vector<int> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Manager()->AcquireVosdClientId());
  return ids;
}

TEST(SessionPools, VosdIdsComeFromTheBackAndOnlyPoolIdsGoBack) {
  FreshManager();
  EXPECT_EQ(AcquireAllIds(), (std::vector<int>{42, 41, 40, 39, 38, -1}));
  EXPECT_EQ(Manager()->AcquireVosdClientId(), -1);

  EXPECT_EQ(Manager()->ReleaseVosdClientId(40), 0);
  EXPECT_EQ(Manager()->AcquireVosdClientId(), 40);
  struct Row {
    const char* what;
    int id;
  };
  for (const Row& row : {Row{"below", 37}, Row{"above", 43}, Row{"none", -1}}) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Manager()->ReleaseVosdClientId(row.id), 0);
    EXPECT_EQ(Manager()->AcquireVosdClientId(), -1);
  }
  // An id goes back once: a second release of it would hand it to two sessions.
  EXPECT_EQ(Manager()->ReleaseVosdClientId(39), 0);
  EXPECT_EQ(Manager()->ReleaseVosdClientId(39), 0);
  EXPECT_EQ(Manager()->AcquireVosdClientId(), 39);
  EXPECT_EQ(Manager()->AcquireVosdClientId(), -1);

  FreshManager();
  EXPECT_EQ(AcquireAllIds(), (std::vector<int>{42, 41, 40, 39, 38, -1}));
}

TEST(SessionPools, DatabaseNamesAreRecordedInTheContextAndReturned) {
  FreshManager();
  // Without a context a name would be recorded nowhere: none is handed out.
  EXPECT_EQ(Manager()->AcquireNetConfDBName(), "");
  MemoryConnection conn;
  conn.Open();
  conn.Run([] {
    std::vector<std::string> names;
    for (int i = 0; i < 9; ++i) {
      names.push_back(Manager()->AcquireNetConfDBName());
      EXPECT_EQ(Manager()->GetNetConfDB(), i < 8 ? names.back() : "app_8");
    }
    EXPECT_EQ(names, (std::vector<std::string>{"app_1", "app_2", "app_3", "app_4", "app_5",
                                               "app_6", "app_7", "app_8", ""}));
    Manager()->ReleaseNetConfDBName();
    EXPECT_EQ(Manager()->GetNetConfDB(), "");
    Manager()->ReleaseNetConfDBName();  // nothing held: nothing changes
    EXPECT_EQ(Manager()->AcquireNetConfDBName(), "app_8");
    // A name that is no pool name, or one free already, is not put into the pool.
    Manager()->SetNetConfDB("mine");
    Manager()->ReleaseNetConfDBName();
    EXPECT_EQ(Manager()->GetNetConfDB(), "");
    EXPECT_EQ(Manager()->AcquireNetConfDBName(), "");
  });
  conn.End();
  FreshManager();
  MemoryConnection again;
  again.Open();
  again.Run([] { EXPECT_EQ(Manager()->AcquireNetConfDBName(), "app_1"); });
}

// Eight connections acquire a database name and a vosd session at once; all come back when
// the connections end.
TEST(SessionPools, ConcurrentContextsGetDistinctEntriesAllReturnedAtTheEnd) {
  FreshManager();
  constexpr int kConnections = 8;
  std::vector<std::unique_ptr<MemoryConnection>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<MemoryConnection>());
    conns.back()->Open();
  }
  std::mutex lock;
  std::condition_variable go;
  bool started = false;
  std::vector<std::string> names;
  std::vector<int> ids;
  std::vector<std::thread> threads;
  for (auto& conn : conns) {
    threads.emplace_back([&, c = conn.get()] {
      c->Run([&] {
        {
          std::unique_lock<std::mutex> hold(lock);
          go.wait(hold, [&] { return started; });
        }
        std::string name = Manager()->AcquireNetConfDBName();
        int id = Manager()->AcquireVosdClientId();
        if (id != -1) Manager()->SetVosdSession(&names, id);
        std::lock_guard<std::mutex> guard(lock);
        names.push_back(name);
        ids.push_back(id);
      });
    });
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    started = true;
  }
  go.notify_all();
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 8u);
  EXPECT_EQ(std::count(names.begin(), names.end(), ""), 0);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int>{-1, -1, -1, 38, 39, 40, 41, 42}));

  for (auto& conn : conns) conn->End();
  std::set<std::string> back;
  for (auto& conn : conns) {
    conn->Open();
    conn->Run([&] { back.insert(Manager()->AcquireNetConfDBName()); });
  }
  EXPECT_EQ(back, (std::set<std::string>{"app_1", "app_2", "app_3", "app_4", "app_5", "app_6",
                                         "app_7", "app_8"}));
  for (auto& conn : conns) conn->End();
  std::vector<int> idsBack = AcquireAllIds();
  std::sort(idsBack.begin(), idsBack.end());
  EXPECT_EQ(idsBack, (std::vector<int>{-1, 38, 39, 40, 41, 42}));
}

std::mutex g_callsLock;
std::vector<uint32_t> g_gatewaysUnregistered;  // guarded by g_callsLock
std::vector<void*> g_vosdClosed;              // guarded by g_callsLock

void UnregisterGateway(uint32_t gateway) {
  std::lock_guard<std::mutex> guard(g_callsLock);
  g_gatewaysUnregistered.push_back(gateway);
}

void CloseVosd(void* session) {
  std::lock_guard<std::mutex> guard(g_callsLock);
  g_vosdClosed.push_back(session);
}

TEST(ServiceDaemonSessions, TeardownCallsEachCallbackOnceWithItsHandle) {
  FreshManager();
  Manager()->RegisterTamdGatewayHandler(reinterpret_cast<void*>(&UnregisterGateway));
  Manager()->RegisterVosdCloseSession(reinterpret_cast<void*>(&CloseVosd));
  TraceCapture traces;
  SystemLogCapture events;
  int sessionA = 0, sessionB = 0;

  // Without a context only the vosd connect event is emitted.
  Manager()->SetVosdSession(&sessionA, 1);
  Manager()->SetTamdGateway(9);
  EXPECT_EQ(events.TextsOf("KWM_SERVICE_DAEMON_CONNECT"),
            std::vector<std::string>{"KWM_SERVICE_DAEMON_CONNECT: VOSD Service daemon connect"});

  MemoryConnection none, a, b;
  none.Open();
  a.Open();
  b.Open();
  a.Run([&] {
    Manager()->SetTamdGateway(7);
    Manager()->SetVosdSession(&sessionA, Manager()->AcquireVosdClientId());
    EXPECT_EQ(Manager()->GetTamdGateway(), 7u);
    EXPECT_EQ(Manager()->GetVosdSession(), &sessionA);
    EXPECT_EQ(Manager()->AcquireNetConfDBName(), "app_1");
  });
  b.Run([&] { Manager()->SetVosdSession(&sessionB, Manager()->AcquireVosdClientId()); });
  EXPECT_EQ(events.TextsOf("KWM_SERVICE_DAEMON_CONNECT").size(), 4u);
  // The first context in map order (by thread) that holds a session.
  void* first = a.tid() < b.tid() ? &sessionA : &sessionB;
  none.Run([&] { EXPECT_EQ(Manager()->GetValidVosdSession(), first); });

  none.End();
  EXPECT_TRUE(g_gatewaysUnregistered.empty() && g_vosdClosed.empty());
  a.End();
  EXPECT_EQ(g_gatewaysUnregistered, std::vector<uint32_t>{7});
  EXPECT_EQ(g_vosdClosed, std::vector<void*>{&sessionA});
  EXPECT_TRUE(traces.Has(kThrift, "deleteContext:UnRegister TAMD GatewayHandler 7"));
  b.End();
  EXPECT_EQ(g_gatewaysUnregistered, std::vector<uint32_t>{7});
  EXPECT_EQ(g_vosdClosed, (std::vector<void*>{&sessionA, &sessionB}));
  EXPECT_EQ(Manager()->GetValidVosdSession(), nullptr);
  // Both ids and the name are free again.
  EXPECT_EQ(AcquireAllIds().size(), 6u);
  MemoryConnection c;
  c.Open();
  c.Run([] { EXPECT_EQ(Manager()->AcquireNetConfDBName(), "app_1"); });
}

TEST(EphemeralSession, OpenConfigurationTexts) {
  MemoryConnection conn;
  conn.Open();
  conn.Run([] {
    std::string out = "untouched";
    Manager()->GetEphSessionTag(out);  // every flag is set, but no instance yet
    EXPECT_EQ(out, "untouched");
    struct Row {
      const char* instance;
      bool deleteOnDisconnect;
      std::string text;
    };
    const std::vector<Row> kRows = {
        {"fw1", true,
         "<open-configuration><ephemeral-instance>fw1</ephemeral-instance>\n"
         "<delete-on-disconnect/>\n</open-configuration>"},
        {"fw1", false,
         "<open-configuration><ephemeral-instance>fw1</ephemeral-instance>\n"
         "</open-configuration>"},
        {"a&b<c>", false,
         "<open-configuration><ephemeral-instance>a&amp;b&lt;c&gt;</ephemeral-instance>\n"
         "</open-configuration>"},
    };
    for (const Row& row : kRows) {
      SCOPED_TRACE(row.instance);
      Manager()->ConfigureEphSession(row.instance, row.deleteOnDisconnect);
      Manager()->GetEphSessionTag(out);
      EXPECT_EQ(out, row.text);
    }
  });
}

}  // namespace

/*
 * Tests TADOConnection against a fake driver connection that records each connection string it
 * receives. This lets the tests see what was sent, how often a connect happened and which
 * event-log entries came out. Each test builds a fresh TADOConnection from the fixture's settings,
 * then changes the driver state or the settings to steer Open and Close.
 */
#include "database/ado_connection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/recording_event_sink.h"
#include "platform/error.h"

namespace kvx {
namespace {

// A driver connection that records the strings it was given.
struct FakeDriver {
  bool connected = false;
  bool dead = false;
  std::string error;  // non-empty: Connect fails with it
  std::vector<std::string> strings;
  int disconnects = 0;
};

// Keeps its state in the FakeDriver reference, so the fixture still sees every call after the
// connection object is moved into TADOConnection.
class FakeOdbcConnection final : public OdbcConnection {
 public:
  explicit FakeOdbcConnection(FakeDriver& driver) : driver_(driver) {}
  void Connect(std::string_view text, int timeout) override {
    // Every connect must ask for a 15 s timeout.
    EXPECT_EQ(timeout, 15);
    driver_.strings.emplace_back(text);
    if (!driver_.error.empty()) throw KvxError(driver_.error);
    driver_.connected = true;
    driver_.dead = false;
  }
  // Setting dead makes a connected driver look lost without any disconnect.
  bool IsConnected() override { return driver_.connected && !driver_.dead; }
  void Disconnect() noexcept override {
    if (driver_.connected) ++driver_.disconnects;
    driver_.connected = false;
  }

 private:
  FakeDriver& driver_;
};

class ADOConnectionTest : public ::testing::Test {
 protected:
  ADOConnectionTest() {
    settings_.FSQLServer = "db01";
    settings_.FSQLDatabase = "Zefo";
    settings_.FSQLInlognaam = "kavero";
    settings_.FSQLPaswoord = "geheim";
  }
  TADOConnection MakeADO() {
    return TADOConnection(std::make_unique<FakeOdbcConnection>(driver_),
                          settings_, log_, "FreeTDS");
  }

  FakeDriver driver_;
  Settings settings_;
  RecordingEventSink sink_;
  EventLog log_{sink_};
};

TEST_F(ADOConnectionTest, IncompleteSettingsWarnAndAbortWithoutConnecting) {
  // Each of the four fields is blanked in turn and restored afterwards, so every pass has exactly
  // one missing value.
  std::string Settings::*const kFields[] = {
      &Settings::FSQLServer, &Settings::FSQLDatabase, &Settings::FSQLPaswoord,
      &Settings::FSQLInlognaam};
  for (auto field : kFields) {
    const std::string kept = settings_.*field;
    settings_.*field = "";
    sink_.Clear();
    TADOConnection ado = MakeADO();
    // Missing settings throw Abort and log one warning with the incomplete-settings text.
    EXPECT_THROW(ado.Open(), Abort);
    const std::vector<RecordedEvent> want = {
        {"KaveroTCPIP", EventType::kWarning, 1, 0,
         std::string(kSettingsIncomplete.text)}};
    EXPECT_EQ(sink_.Events(), want);
    EXPECT_FALSE(ado.IsOpen());
    settings_.*field = kept;
  }
  // No pass reached the driver.
  EXPECT_TRUE(driver_.strings.empty());
}

TEST_F(ADOConnectionTest, BlankValuesArePresent) {
  settings_.FSQLPaswoord = " ";
  TADOConnection ado = MakeADO();
  ado.Open();
  ASSERT_EQ(driver_.strings.size(), 1u);
  // A single space counts as a value and is sent wrapped in braces.
  EXPECT_NE(driver_.strings[0].find("PWD={ };"), std::string::npos);
}

TEST_F(ADOConnectionTest, OpenReportsOnceAndKeepsTheConnection) {
  TADOConnection ado = MakeADO();
  ado.Open();
  ado.Open();
  EXPECT_TRUE(ado.IsOpen());
  // A second Open on a live connection neither reconnects nor logs again.
  EXPECT_EQ(driver_.strings.size(), 1u);
  EXPECT_EQ(sink_.Texts(),
            std::vector<std::string>{std::string(kDatabaseConnected.text)});
  EXPECT_EQ(ado.ConnectionString(), driver_.strings[0]);

  // A connection the driver reports dead is opened again.
  driver_.dead = true;
  EXPECT_FALSE(ado.IsOpen());
  ado.Open();
  EXPECT_EQ(driver_.strings.size(), 2u);
}

TEST_F(ADOConnectionTest, DriverFailureLeavesItClosedAndSilent) {
  driver_.error = "[FreeTDS][SQL Server]Login failed for user 'kavero'.";
  TADOConnection ado = MakeADO();
  try {
    ado.Open();
    FAIL() << "no exception";
  } catch (const KvxError& e) {
    EXPECT_EQ(std::string(e.what()), driver_.error);
  }
  EXPECT_FALSE(ado.IsOpen());
  // A driver failure passes its message through as KvxError and logs nothing.
  EXPECT_TRUE(sink_.Texts().empty());
}

TEST_F(ADOConnectionTest, UnwritableValueIsRefusedWithAWarning) {
  settings_.FSQLPaswoord = "ge};heim";
  TADOConnection ado = MakeADO();
  EXPECT_THROW(ado.Open(), Abort);
  // The refused value stops Open before any connection string reaches the driver.
  EXPECT_TRUE(driver_.strings.empty());
  EXPECT_EQ(sink_.Texts(),
            std::vector<std::string>{std::string(kSettingsUnwritable.text)});
}

TEST_F(ADOConnectionTest, CloseReportsOnlyAnOpenConnection) {
  TADOConnection ado = MakeADO();
  ado.Close();
  EXPECT_TRUE(sink_.Texts().empty());
  ado.Open();
  sink_.Clear();
  ado.Close();
  ado.Close();
  // Close on a connection that was never opened, or is already closed, disconnects nothing and
  // logs nothing.
  EXPECT_EQ(driver_.disconnects, 1);
  EXPECT_EQ(sink_.Texts(),
            std::vector<std::string>{std::string(kDatabaseDisconnected.text)});
}

}  // namespace
}  // namespace kvx

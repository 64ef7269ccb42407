// ArchiveSync through the archive journal, end to end: a kill under load
// and the recovery at the next start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "e2e/answered_load.h"
#include "e2e/exchange.h"
#include "e2e/harness.h"
#include "e2e/operator_texts.h"
#include "fakes/read_file.h"

namespace kvx::e2e {
namespace {

namespace fs = std::filesystem;

struct ArchiveFiles {
  std::map<std::string, std::vector<std::string>> decoded;  // tag -> names
  std::map<std::string, std::string> raw;        // number and stamp -> content
  std::map<std::string, std::string> number_of;  // decoded name -> key
};

// "<stamp>_<n>" of an archive name.
std::string KeyOf(const std::string& name) {
  const auto first = name.find('_', name.find('_') + 1);
  return name.substr(first + 1, name.rfind('.') - first - 1);
}

ArchiveFiles ReadArchive(const std::string& dir) {
  ArchiveFiles files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    const std::string content = ReadWholeFile(entry.path().string());
    if (name.rfind("TCP_COMx_", 0) == 0) {
      files.raw[KeyOf(name)] = content;
    } else if (name.rfind("TCP_COM_", 0) == 0 ||
               name.rfind("TCP_DIV_", 0) == 0) {
      files.decoded[Attribute(content, "tag")].push_back(name);
      files.number_of[name] = KeyOf(name);
    }
  }
  return files;
}

// SIGKILL while 50 clients send with ArchiveSync: at the restart the
// journal is recovered before the listener opens (its entry says so), and
// every answered frame has its two files, once.
TEST(ArchiveJournalE2eTest, KillDuringSyncedLoadThenRestart) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess service;
  const std::uint16_t port = service.StartListening({{"ArchiveSync", "True"}});
  ASSERT_NE(port, 0);
  AnsweredLoad load(port, 50, "j");
  WaitFor([&] { return load.count() >= 400; });
  service.Signal(SIGKILL);
  EXPECT_EQ(service.WaitForExit(), 128 + SIGKILL);
  load.Join();
  const auto& answered = load.answered();
  ASSERT_GE(answered.size(), 400u);

  service.Start();
  ASSERT_TRUE(service.WaitForEvent(ListenerStartedText("127.0.0.1", port)));
  bool recovered = false;
  for (const auto& event : service.EventsSinceStart()) {
    if (event.text.find("heeft het journaal in ") != std::string::npos &&
        event.text.find(" nagelopen: ") != std::string::npos) {
      recovered = true;
      EXPECT_EQ(event.type, 4);
    }
    EXPECT_EQ(event.text.find("kan het journaal"), std::string::npos)
        << event.text;
  }
  EXPECT_TRUE(recovered) << "no recovery entry before the listener";

  const ArchiveFiles files = ReadArchive(service.dir() + "KvxTCPIP/XML");
  for (const auto& [tag, message] : answered) {
    const auto it = files.decoded.find(tag);
    ASSERT_NE(it, files.decoded.end()) << tag << " answered, not archived";
    ASSERT_EQ(it->second.size(), 1u) << tag;
    const auto raw = files.raw.find(files.number_of.at(it->second[0]));
    ASSERT_NE(raw, files.raw.end()) << tag << ": no raw file";
    EXPECT_EQ(raw->second, Frame(message) + "\r\n") << tag;
  }
  EXPECT_TRUE(fs::is_directory(service.dir() + "KvxTCPIP/Journal"));

  TcpClient client(port);
  ASSERT_TRUE(client.Send(Frame(Message("again", "COM"))));
  const auto reply = ReadReply(client);
  ASSERT_TRUE(reply && !reply->nak);
  EXPECT_TRUE(service.Stop());
  bool figures = false;
  for (const auto& text : service.Texts()) {
    figures |= text.find("controlepunten van het journaal gemaakt") !=
               std::string::npos;
  }
  EXPECT_TRUE(figures);
}

// A journal that cannot be made (its path is a file) is an error entry, and
// the frames are still answered only once their files are synced.
TEST(ArchiveJournalE2eTest, AnUnusableJournalFallsBackToSyncingEachGroup) {
  KVX_REQUIRE_PRIVATE_NETWORK();
  ServiceProcess service;
  fs::create_directories(service.dir() + "KvxTCPIP");
  service.WriteFile("KvxTCPIP/Journal", "not a directory");
  const std::uint16_t port = service.StartListening({{"ArchiveSync", "True"}});
  ASSERT_NE(port, 0);
  bool reported = false;
  for (const auto& event : service.EventsSinceStart()) {
    if (event.text.rfind("Kavero TCP/IP server kan het journaal in ", 0) == 0) {
      reported = true;
      EXPECT_EQ(event.type, 1);
      EXPECT_NE(event.text.find("; de archiefbestanden worden per groep naar "
                                "schijf gesynchroniseerd"),
                std::string::npos);
    }
  }
  EXPECT_TRUE(reported);
  TcpClient client(port);
  ASSERT_TRUE(client.Send(Frame(Message("fallback", "COM"))));
  const auto reply = ReadReply(client);
  ASSERT_TRUE(reply && !reply->nak);
  EXPECT_EQ(reply->Tag(), "fallback");
  EXPECT_TRUE(service.Stop());
  bool synced = false;
  for (const auto& text : service.Texts()) {
    synced |= text ==
              "Kavero TCP/IP server heeft de archiefbestanden 1 keer "
              "naar schijf gesynchroniseerd";
  }
  EXPECT_TRUE(synced);
}

}  // namespace
}  // namespace kvx::e2e

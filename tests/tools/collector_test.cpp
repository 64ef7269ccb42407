/*
 * Tests how messages taken from a stream become files in a drop directory. CollectFileName builds
 * a name from a gateway, an archive file name and a raw name, with a fallback on the sequence
 * number. SafeNamePart and DistinctName, the helpers behind it, are checked on their own. The
 * fixture then runs a Collector over an in-memory file system. The Collector tells a redelivery of
 * the same bytes from a new message under a taken name, and reports paths made durable to a
 * callback.
 */
#include "tools/stream/collector.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/mem_file_system.h"
#include "platform/error.h"
#include "tools/stream/collect_names.h"

namespace kvx {
namespace {

TEST(CollectNamesTest, NamesFromGatewayAndArchiveName) {
  const std::string long_name(10000, 'a');
  struct Case {
    std::string gateway, file, raw;
    std::uint64_t seq;
    std::string want;  // "" : checked by the rules below only
  } cases[] = {
      {"gw1", "TCP_COM_13122026120000121_5.XML",
       "TCP_COMx_13122026120000121_5.TXT", 9,
       "gw1_TCP_COM_13122026120000121_5.XML"},
      {"gw1", "", "TCP_COMx_1_5.TXT", 9, "gw1_TCP_COMx_1_5.TXT"},
      {"gw.example.nl", "a.XML", "", 9, "gw.example.nl_a.XML"},
      {"", "a.XML", "a.TXT", 42, "stream-42.msg"},
      {"gw1", "", "", 43, "stream-43.msg"},
      {"gw1", "../x", "", 1, ""},
      {"../..", "/etc/passwd", "", 1, ""},
      {"gw\n1", "a\x01\x7F.XML", "", 1, ""},
      {".", "..", "", 1, ""},
      {long_name, long_name, "", 1, ""},
      {"gw1", "caf\xC3\xA9 .XML", "", 1, ""},
  };
  // Worked cases: with a file name the result is gateway, "_" and file. With no file name the raw
  // name is used. With no gateway, or neither name, it becomes "stream-<seq>.msg", so seq 42 gives
  // "stream-42.msg".
  for (const Case& c : cases) {
    const std::string name = CollectFileName(c.gateway, c.file, c.raw, c.seq);
    if (!c.want.empty()) {
      EXPECT_EQ(name, c.want) << c.gateway << " " << c.file;
    }
    // Each part is capped on its own, so the bound is both caps plus the one "_" separator, even
    // for the 10000-character case.
    EXPECT_LE(name.size(), kMaxGatewayPart + 1 + kMaxFilePart) << c.file;
    // No leading dot and only alphanumerics, '.', '_' and '-' means '/' and control bytes can
    // never reach a file name.
    EXPECT_NE(name[0], '.') << name;
    for (unsigned char ch : name) {
      EXPECT_TRUE(std::isalnum(ch) || ch == '.' || ch == '_' || ch == '-')
          << name;
    }
  }
}

TEST(CollectNamesTest, DifferentOriginalsKeepDifferentNames) {
  // Made safe or shortened, two originals must not meet in one name (a
  // message would then be taken for the other's redelivery).
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"gw 1", "gw_1"},
      {"a/b", "a_b"},
      {std::string(300, 'x') + "1", std::string(300, 'x') + "2"},
      {"..x", "_.x"},
  };
  // Each pair would collide under plain replacement or truncation: a space mapped to '_' alone, or
  // a cut inside the shared 300-character prefix.
  for (const auto& [a, b] : pairs) {
    EXPECT_NE(SafeNamePart(a, kMaxFilePart), SafeNamePart(b, kMaxFilePart))
        << a << " / " << b;
  }
  EXPECT_EQ(SafeNamePart("", kMaxFilePart), "");
}

TEST(CollectNamesTest, DistinctNamesKeepTheExtension) {
  // "~n" goes before the last dot only, so "a.b.TXT" keeps "a.b" whole, and a name with no dot
  // gets the suffix at its end.
  EXPECT_EQ(DistinctName("gw1_a.XML", 2), "gw1_a~2.XML");
  EXPECT_EQ(DistinctName("gw1_a", 3), "gw1_a~3");
  EXPECT_EQ(DistinctName("gw1_a.b.TXT", 10), "gw1_a.b~10.TXT");
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() { files_.AddDirectory("/drop"); }

  // Paths the Collector reports as made durable are appended to durable_, so tests can check when
  // the callback fires.
  Collector MakeCollector() {
    return Collector(
        files_, "/drop", warnings_,
        [this](const std::string& path) { durable_.push_back(path); });
  }

  MemFileSystem files_;
  std::ostringstream warnings_;
  std::vector<std::string> durable_;
};

TEST_F(CollectorTest, RedeliveryWritesNothingAndOtherBytesGetDistinctNames) {
  Collector c = MakeCollector();
  EXPECT_EQ(c.Store("gw1_a.XML", "one", nullptr).outcome,
            CollectOutcome::kWritten);
  // The same message again (its acknowledgement was lost).
  EXPECT_EQ(c.Store("gw1_a.XML", "one", nullptr).outcome,
            CollectOutcome::kAlreadyThere);
  EXPECT_EQ(warnings_.str(), "");
  // Another message under the same name: kept, under a distinct name.
  const CollectResult other = c.Store("gw1_a.XML", "two", nullptr);
  EXPECT_EQ(other.outcome, CollectOutcome::kWrittenDistinct);
  EXPECT_EQ(other.name, "gw1_a~2.XML");
  EXPECT_NE(warnings_.str().find("gw1_a~2.XML"), std::string::npos);
  // Its redelivery finds it there; a third message takes ~3.
  const CollectResult again = c.Store("gw1_a.XML", "two", nullptr);
  EXPECT_EQ(again.outcome, CollectOutcome::kAlreadyThere);
  EXPECT_EQ(again.name, "gw1_a~2.XML");
  // Empty bytes match neither "one" nor "two", so this is a new message and takes the next free
  // suffix, ~3.
  EXPECT_EQ(c.Store("gw1_a.XML", "", nullptr).name, "gw1_a~3.XML");
  EXPECT_EQ(files_.Files(),
            (std::map<std::string, std::string>{{"/drop/gw1_a.XML", "one"},
                                                {"/drop/gw1_a~2.XML", "two"},
                                                {"/drop/gw1_a~3.XML", ""}}));
}

// With a sync batch, a file already on disk is reported durable at once, while a newly written
// file is synced only at Commit, as the journal's last entry shows.
TEST_F(CollectorTest, SyncedRunMakesEvenAFoundFileDurable) {
  Collector c = MakeCollector();
  files_.AddFile("/drop/gw1_a.XML", "one");  // written by a run that died
  auto batch = files_.NewSyncBatch();
  EXPECT_EQ(c.Store("gw1_a.XML", "one", batch.get()).outcome,
            CollectOutcome::kAlreadyThere);
  EXPECT_EQ(c.Store("gw1_b.XML", "two", batch.get()).outcome,
            CollectOutcome::kWritten);
  EXPECT_EQ(durable_, std::vector<std::string>{"/drop/gw1_a.XML"});
  c.Commit(*batch);
  EXPECT_EQ(files_.Journal().back(), "sync /drop/gw1_b.XML");
  // Without --sync nothing is synced.
  EXPECT_EQ(c.Store("gw1_b.XML", "two", nullptr).outcome,
            CollectOutcome::kAlreadyThere);
  // A null batch makes no callback, so the count stays at the one from the synced run.
  EXPECT_EQ(durable_.size(), 1u);
}

TEST_F(CollectorTest, FailuresAreThrownNotSwallowed) {
  Collector c = MakeCollector();
  files_.FailWritesUnder("/drop");
  EXPECT_THROW(c.Store("gw1_a.XML", "one", nullptr), KvxError);
  files_.ClearFailures();
  files_.AddFile("/drop/x", "0");
  // Fills x and every suffix up to kMaxDistinctNames with different bytes, so Store has no free
  // name left and must throw.
  for (int n = 2; n <= kMaxDistinctNames; ++n) {
    files_.AddFile("/drop/" + DistinctName("x", n), std::to_string(n));
  }
  EXPECT_THROW(c.Store("x", "new", nullptr), KvxError);
}

}  // namespace
}  // namespace kvx

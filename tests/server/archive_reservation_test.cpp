#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_clock.h"
#include "fakes/mem_file_system.h"
#include "observability/metrics.h"
#include "server/message_archive.h"
#include "server/server_settings.h"

namespace kvx {
namespace {

constexpr char kDir[] = "/srv/XML";

std::string Name(const char* prefix, int n,
                 const char* stamp = "2505201014030757") {
  const bool raw = std::string(prefix) == "TCP_COMx_";
  return std::string(kDir) + "/" + prefix + stamp + "_" + std::to_string(n) +
         (raw ? ".TXT" : ".XML");
}

class ArchiveReservationTest : public ::testing::Test {
 protected:
  ArchiveReservationTest() {
    files_.AddDirectory("/srv");
    files_.AddDirectory(kDir);
  }
  // Reserves and creates; the outcome.
  ArchiveOutcome Archive(const ArchiveRequest& request, bool* taken_out) {
    const ArchiveNames names = archive_.Reserve(request);
    bool taken = false;
    ArchiveOutcome outcome = archive_.CreateReserved(request, names, taken);
    if (taken_out) *taken_out = taken;
    return outcome;
  }

  Settings settings_ = TemplateSettings(kDir);
  MemFileSystem files_;
  FakeClock clock_;
  Metrics metrics_;
  MessageArchive archive_{settings_, files_, clock_, metrics_};
};

// Names and numbers as Write gives them: raw-only frames of one second
// take 1, 2, 3; a decoded file advances the counter; names reserved and not
// yet written are not given twice.
TEST_F(ArchiveReservationTest, NumbersAsWriteDoes) {
  for (int n = 1; n <= 3; ++n) {
    const ArchiveOutcome o =
        Archive({"r" + std::to_string(n), {}, ""}, nullptr);
    EXPECT_EQ(o.failed, ArchiveOutcome::Failed::kNone);
    EXPECT_EQ(o.names.raw, Name("TCP_COMx_", n));
  }
  EXPECT_EQ(archive_.FileCounter(), 3);
  const ArchiveNames a = archive_.Reserve({"a", ArchiveKind::kCom, "m"});
  const ArchiveNames b = archive_.Reserve({"b", ArchiveKind::kDiv, "m"});
  EXPECT_EQ(a.raw, Name("TCP_COMx_", 4)) << "3 holds a raw-only file";
  EXPECT_EQ(a.decoded, Name("TCP_COM_", 4));
  EXPECT_EQ(b.decoded, Name("TCP_DIV_", 5));
  EXPECT_EQ(archive_.FileCounter(), 6);
  // Given back (their frames failed before anything was written): reserved
  // again after the counter is rewound.
  const MessageArchive::Mark mark = archive_.Position();
  const ArchiveNames c = archive_.Reserve({"c", ArchiveKind::kCom, "m"});
  archive_.Release(c);
  archive_.Rewind(mark);
  EXPECT_EQ(archive_.Reserve({"d", ArchiveKind::kCom, "m"}).raw, c.raw);
}

// The first second of a run probes the directory: files of a run that ended
// within it are passed over at once. Later a file the reservation did not
// see is found on creation: nothing of the frame is left, and the rest of
// that second is probed again.
TEST_F(ArchiveReservationTest, ProbesFirstSecondAndAfterATakenName) {
  files_.AddFile(Name("TCP_COMx_", 1), "earlier run");
  bool taken = true;
  ArchiveOutcome o = Archive({"a", ArchiveKind::kCom, "m"}, &taken);
  EXPECT_FALSE(taken);
  EXPECT_EQ(o.names.raw, Name("TCP_COMx_", 2));

  const char* next = "2505201014030858";  // 14:03:08
  clock_.SetNow({2010, 5, 25, 14, 3, 8, 0});
  files_.AddFile(Name("TCP_COM_", 3, next), "another instance");
  o = Archive({"b", ArchiveKind::kCom, "m"}, &taken);
  EXPECT_TRUE(taken) << "not probed in a later second";
  EXPECT_FALSE(files_.FileExists(Name("TCP_COMx_", 3, next)));
  files_.AddFile(Name("TCP_COMx_", 4, next), "another instance");
  o = Archive({"b", ArchiveKind::kCom, "m"}, &taken);
  EXPECT_FALSE(taken) << "probed after the taken name";
  EXPECT_EQ(o.names.raw, Name("TCP_COMx_", 5, next));
  EXPECT_EQ(files_.Content(Name("TCP_COMx_", 4, next)), "another instance");
}

}  // namespace
}  // namespace kvx

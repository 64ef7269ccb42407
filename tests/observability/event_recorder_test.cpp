// Counting event-log entries and keeping the latest for the page.
#include "observability/event_recorder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/fake_clock.h"
#include "observability/metrics.h"

namespace kvx {
namespace {

// kPerFrame differs from kOther by a fourth field, true; the third test shows that entries of such
// a kind are still counted but kept off both lists.
constexpr EntryKind kOther{"", "other", "00000000000000000000000000000001"};
constexpr EntryKind kPerFrame{"", "per_frame",
                              "00000000000000000000000000000002", true};

TEST(EventRecorderTest, CountsByTypeAndKeepsTheLatestTwenty) {
  Metrics metrics;
  FakeClock clock;
  EventRecorder recorder(metrics, clock);
  // Every fifth entry (i = 0, 5, 10, 15, 20) is an error, which gives 5 errors and 20
  // informations. With the warning below, 26 entries are recorded, more than the list keeps.
  for (int i = 0; i < 25; ++i) {
    recorder.Record(i % 5 == 0 ? EventType::kError : EventType::kInformation,
                    "entry " + std::to_string(i), kOther);
  }
  recorder.Record(EventType::kWarning, "last", kOther);
  EXPECT_EQ(metrics.events_error.Value(), 5u);
  EXPECT_EQ(metrics.events_information.Value(), 20u);
  EXPECT_EQ(metrics.events_warning.Value(), 1u);
  // Recent() lists the newest first. "last" is at the front, then "entry 24" and so on back to
  // "entry 6": 1 + 19 = kRecentEntries entries, so entries 0 to 5 have dropped off.
  const auto recent = recorder.Recent();
  ASSERT_EQ(recent.size(), kRecentEntries);
  EXPECT_EQ(recent.front().text, "last");
  EXPECT_EQ(recent.front().type, EventType::kWarning);
  EXPECT_EQ(recent[1].text, "entry 24");
  EXPECT_EQ(recent.back().text, "entry 6");
}

TEST(EventRecorderTest, KeepsOnlyTheStartOfALongText) {
  Metrics metrics;
  FakeClock clock;
  EventRecorder recorder(metrics, clock);
  // A text of exactly kRecentTextLimit bytes is kept whole and not marked cut. One byte more is
  // trimmed to the limit and marked cut.
  recorder.Record(EventType::kInformation, std::string(kRecentTextLimit, 'a'),
                  kOther);
  recorder.Record(EventType::kInformation,
                  std::string(kRecentTextLimit + 1, 'b'), kOther);
  const auto recent = recorder.Recent();
  // Index 0 is the later, longer entry, because the list is newest first.
  EXPECT_EQ(recent[0].text, std::string(kRecentTextLimit, 'b'));
  EXPECT_TRUE(recent[0].cut);
  EXPECT_FALSE(recent[1].cut);
}

// Under load the frames' entries leave both lists alone: the service's own
// entries and the warnings and errors stay on the page; the per-frame
// entries are still counted.
TEST(EventRecorderTest, PerFrameEntriesPushNothingOffThePage) {
  Metrics metrics;
  FakeClock clock;
  EventRecorder recorder(metrics, clock);
  recorder.Record(EventType::kInformation, "gestart", kOther);
  recorder.Record(EventType::kWarning, "weinig schijfruimte", kOther);
  for (int i = 0; i < 1000; ++i) {
    // A thousand per-frame entries raise the information count but enter neither list, so they
    // cannot push the service's own entries off.
    recorder.Record(EventType::kInformation, "Pakket ontvangen", kPerFrame);
  }
  recorder.Record(EventType::kError, "Verwerking: x", kPerFrame);
  recorder.Record(EventType::kError, "Ontvanger: y", kOther);
  // 1001 is the one kOther information plus the 1000 per-frame ones.
  EXPECT_EQ(metrics.events_information.Value(), 1001u);
  std::vector<std::string> recent, problems;
  for (const auto& e : recorder.Recent()) recent.push_back(e.text);
  // RecentProblems holds only warnings and errors, and it does take the per-frame error
  // "Verwerking: x", which Recent leaves out.
  for (const auto& e : recorder.RecentProblems()) problems.push_back(e.text);
  EXPECT_EQ(recent, (std::vector<std::string>{
                        "Ontvanger: y", "weinig schijfruimte", "gestart"}));
  EXPECT_EQ(problems, (std::vector<std::string>{"Ontvanger: y", "Verwerking: x",
                                                "weinig schijfruimte"}));
}

}  // namespace
}  // namespace kvx

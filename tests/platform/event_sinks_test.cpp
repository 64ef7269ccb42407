// The JSON-lines and stderr sinks, and the choice by KVX_EVENT_LOG.
#include "platform/event_sinks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "core/codepage.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_journal.h"
#include "fakes/json_event.h"
#include "fakes/read_file.h"
#include "fakes/temp_dir.h"

namespace kvx {
namespace {

// kPerFrame's text is only a prefix, and its extra true field is what gives it the debug priority
// in the journal case below.
constexpr EntryKind kStarted{"Kavero TCP/IP server werd normaal gestart",
                             "service_started",
                             "0a1b2c3d4e5f60718293a4b5c6d7e8f9"};
constexpr EntryKind kPerFrame{
    "Pakket ontvangen met lengte van: ", "frame_received",
    "f0e1d2c3b4a5968778695a4b3c2d1e0f", true};

// The fields the journal gets: the designed type, identifier and category
// in every case, the kind's MESSAGE_ID and KVX_ENTRY, and a priority from
// the type, except the debug priority of a per-frame kind.
TEST(JournalSinkTest, SendsTheFieldsOfTheEntryAndItsKind) {
  // Each case is sent once through Report and once through ReportAll, and both must give the same
  // fields.
  const struct {
    const char* name;
    EventEntry entry;
    JournalEntry want;
  } kCases[] = {
      {"information",
       {"KaveroTCPIP", EventType::kInformation, 1, 0, kStarted.text, &kStarted},
       {{"MESSAGE", "Kavero TCP/IP server werd normaal gestart"},
        {"PRIORITY", "6"},
        {"SYSLOG_IDENTIFIER", "KaveroTCPIP"},
        {"KVX_EVENT_TYPE", "4"},
        {"KVX_EVENT_ID", "1"},
        {"KVX_EVENT_CATEGORY", "0"},
        {"MESSAGE_ID", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {"KVX_ENTRY", "service_started"}}},
      {"per frame: debug priority, type 4 kept",
       {"KaveroTCPIP", EventType::kInformation, 1, 0,
        "Pakket ontvangen met lengte van: 8: True caf\xE9\r\nx", &kPerFrame},
       {{"MESSAGE",
         "Pakket ontvangen met lengte van: 8: True caf\xC3\xA9\r\nx"},
        {"PRIORITY", "7"},
        {"SYSLOG_IDENTIFIER", "KaveroTCPIP"},
        {"KVX_EVENT_TYPE", "4"},
        {"KVX_EVENT_ID", "1"},
        {"KVX_EVENT_CATEGORY", "0"},
        {"MESSAGE_ID", "f0e1d2c3b4a5968778695a4b3c2d1e0f"},
        {"KVX_ENTRY", "frame_received"}}},
      {"warning",
       {"KaveroTCPIP", EventType::kWarning, 1, 0, "w", &kStarted},
       {{"MESSAGE", "w"},
        {"PRIORITY", "4"},
        {"SYSLOG_IDENTIFIER", "KaveroTCPIP"},
        {"KVX_EVENT_TYPE", "2"},
        {"KVX_EVENT_ID", "1"},
        {"KVX_EVENT_CATEGORY", "0"},
        {"MESSAGE_ID", "0a1b2c3d4e5f60718293a4b5c6d7e8f9"},
        {"KVX_ENTRY", "service_started"}}},
      {"the application's error, no kind",
       {"KvxTCPServer", EventType::kError, 0, 0, "%s %n"},
       {{"MESSAGE", "%s %n"},
        {"PRIORITY", "3"},
        {"SYSLOG_IDENTIFIER", "KvxTCPServer"},
        {"KVX_EVENT_TYPE", "1"},
        {"KVX_EVENT_ID", "0"},
        {"KVX_EVENT_CATEGORY", "0"}}},
  };
  for (const auto& c : kCases) {
    FakeJournal journal;
    // A fresh journal per case, so the two sends are the only entries compared.
    const auto sink = MakeJournalSink(journal.Sender());
    sink->Report(c.entry);
    // A span of one entry must send exactly what Report sends.
    sink->ReportAll(std::span<const EventEntry>(&c.entry, 1));
    // Priorities follow the syslog levels: 6 for information, 4 for warning, 3 for error and 7 for
    // the per-frame kind, whose event type stays 4. The case with no kind has no MESSAGE_ID or
    // KVX_ENTRY.
    EXPECT_EQ(journal.Entries(), std::vector<JournalEntry>(2, c.want))
        << c.name;
  }
}

class JsonSinkTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // dir_ is declared first, so it is built before path_, which reads its path.
  std::string path_ = dir_.path() + "/events.jsonl";
  FakeClock clock_;
};

TEST_F(JsonSinkTest, WritesOneExactLinePerEntry) {
  // The last field, 45, appears as .045 in the time, padded to three digits.
  clock_.SetNow({2010, 5, 25, 14, 3, 7, 45});
  auto sink = MakeJsonFileSink(path_, clock_);
  sink->Report({"KaveroTCPIP", EventType::kInformation, 1, 0,
                "Kavero TCP/IP server werd met succes ge\xEFnstalleerd"});
  // An empty text still gives a text member, holding an empty string.
  sink->Report({"KvxTCPServer", EventType::kError, 0, 0, ""});
  EXPECT_EQ(ReadWholeFile(path_),
            "{\"time\":\"2010-05-25T14:03:07.045\",\"source\":\"KaveroTCPIP\","
            "\"type\":4,\"id\":1,\"category\":0,\"text\":\"Kavero TCP/IP "
            "server werd met succes ge\xC3\xAFnstalleerd\"}\n"
            "{\"time\":\"2010-05-25T14:03:07.045\",\"source\":\"KvxTCPServer\","
            "\"type\":1,\"id\":0,\"category\":0,\"text\":\"\"}\n");
}

// The kind's name is one member more, after the designed six, which keep
// their order.
TEST_F(JsonSinkTest, AKindAddsItsNameAsTheLastMember) {
  clock_.SetNow({2010, 5, 25, 14, 3, 7, 45});
  auto sink = MakeJsonFileSink(path_, clock_);
  sink->Report({"KaveroTCPIP", EventType::kInformation, 1, 0, kPerFrame.text,
                &kPerFrame});
  const std::string line = ReadWholeFile(path_);
  EXPECT_EQ(line,
            "{\"time\":\"2010-05-25T14:03:07.045\",\"source\":\"KaveroTCPIP\","
            "\"type\":4,\"id\":1,\"category\":0,\"text\":\"Pakket ontvangen "
            "met lengte van: \",\"entry\":\"frame_received\"}\n");
  // The line is parsed back without its final line feed.
  const auto parsed = ParseJsonEvent(line.substr(0, line.size() - 1));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->entry, "frame_received");
}

TEST_F(JsonSinkTest, ReportAllWritesTheSameLinesInOrder) {
  clock_.SetNow({2010, 5, 25, 14, 3, 7, 45});
  const EventEntry entries[] = {
      {"KaveroTCPIP", EventType::kInformation, 1, 0, "een"},
      {"KaveroTCPIP", EventType::kError, 1, 0, "twee\r\n"},
      {"KaveroTCPIP", EventType::kInformation, 1, 0, "drie"},
  };
  // The same entries sent as a batch and one by one to another file must give identical bytes. The
  // CRLF in the second text is escaped, so the file still has exactly three lines.
  const std::string two_path = dir_.path() + "/one_by_one.jsonl";
  auto batch = MakeJsonFileSink(path_, clock_);
  auto one_by_one = MakeJsonFileSink(two_path, clock_);
  batch->ReportAll(entries);
  for (const auto& e : entries) one_by_one->Report(e);
  EXPECT_EQ(ReadWholeFile(path_), ReadWholeFile(two_path));
  EXPECT_EQ(SplitLines(ReadWholeFile(path_)).size(), 3u);
}

TEST_F(JsonSinkTest, EscapedTextsParseBackToTheirUtf8) {
  struct Case {
    std::string text;         // Windows-1252, as handed to the sink
    std::string want;         // UTF-8, after parsing the line back
    std::string raw_snippet;  // as it must appear in the line
  } cases[] = {
      {"say \"hi\"", "say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\dir\\", "C:\\\\dir\\\\"},
      {"a\r\nb\tc", "a\r\nb\tc", "a\\u000D\\u000Ab\\u0009c"},
      {std::string("\x01\x1F\x7F", 3), "\x01\x1F\x7F", "\\u0001\\u001F\\u007F"},
      {"ge\xEFnstalleerd \x80", "ge\xC3\xAFnstalleerd \xE2\x82\xAC",
       "ge\xC3\xAFnstalleerd \xE2\x82\xAC"},
      {"</Key> & {\"x\":1}", "</Key> & {\"x\":1}", "{\\\"x\\\":1}"},
  };
  auto sink = MakeJsonFileSink(path_, clock_);
  for (const auto& c : cases) {
    // Each case becomes one line, so line i belongs to case i.
    sink->Report({"KaveroTCPIP", EventType::kWarning, 1, 0, c.text});
  }
  const auto lines = SplitLines(ReadWholeFile(path_));
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto event = ParseJsonEvent(lines[i]);
    ASSERT_TRUE(event.has_value()) << lines[i];
    EXPECT_EQ(event->text, cases[i].want) << lines[i];
    EXPECT_EQ(event->type, 2);
    EXPECT_THAT(lines[i], ::testing::HasSubstr(cases[i].raw_snippet));
  }
}

TEST_F(JsonSinkTest, ConcurrentWritersNeverInterleaveLines) {
  // Two sinks on one file (two descriptors) and four threads on each: every
  // line must come out whole and every entry exactly once.
  constexpr int kThreads = 8;
  // About 3000 bytes of padding per text: if two writers' bytes interleaved, the line would no
  // longer parse.
  constexpr int kEntries = 150;
  auto sink_a = MakeJsonFileSink(path_, clock_);
  auto sink_b = MakeJsonFileSink(path_, clock_);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even threads share sink_a and odd threads share sink_b, so lines race within one descriptor
    // and across the two.
    EventSink& sink = t % 2 == 0 ? *sink_a : *sink_b;
    threads.emplace_back([&sink, t] {
      const std::string padding(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kEntries; ++i) {
        const std::string text =
            std::to_string(t) + ":" + std::to_string(i) + ":" + padding;
        sink.Report({"KaveroTCPIP", EventType::kInformation, 1, 0, text});
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<int> next(kThreads, 0);
  const auto lines = SplitLines(ReadWholeFile(path_));
  // 8 threads × 150 entries = 1200 lines, each entry exactly once.
  ASSERT_EQ(lines.size(), std::size_t{kThreads * kEntries});
  for (const auto& line : lines) {
    const auto event = ParseJsonEvent(line);
    ASSERT_TRUE(event.has_value()) << line.substr(0, 200);
    int t = -1;
    int i = -1;
    // Each text starts with its thread and index, so every line names its writer and its place.
    ASSERT_EQ(std::sscanf(event->text.c_str(), "%d:%d:", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    // For each writer the indexes must come in order 0, 1, 2, and so on.
    EXPECT_EQ(i, next[t]++) << "entries of one writer out of order";
    // The text must be whole: the prefix up to the second colon plus exactly 3000 padding bytes.
    // The thread number has one digit, so the search from index 2 finds the second colon.
    EXPECT_EQ(event->text.size(), event->text.find(':', 2) + 1 + 3000);
  }
}

TEST_F(JsonSinkTest, AFileThatCannotBeOpenedIsTriedAgainAtTheNextEntry) {
  const std::string sub = dir_.path() + "/later";
  auto sink = MakeJsonFileSink(sub + "/events.jsonl", clock_);
  // The directory does not exist yet, so this entry is lost, but the sink must not give up on the
  // path.
  sink->Report({"KaveroTCPIP", EventType::kError, 1, 0, "lost"});
  ASSERT_TRUE(std::filesystem::create_directory(sub));
  sink->Report({"KaveroTCPIP", EventType::kError, 1, 0, "kept"});
  const auto lines = SplitLines(ReadWholeFile(sub + "/events.jsonl"));
  // Only "kept" arrives: the lost entry is not held back and written later.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(ParseJsonEvent(lines[0])->text, "kept");
}

// A file-size limit stops a write part-way (as a full disk or a quota
// does): the cut line is removed at once, the whole lines before it stay,
// and the entry written once the limit is lifted is a line of its own. Run
// in a child process, which alone has the limit.
TEST_F(JsonSinkTest, AWriteCutPartWayLeavesOnlyWholeLines) {
  // The lowered file-size limit and the ignored SIGXFSZ apply only in the child, so the test
  // runner keeps its own.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // With SIGXFSZ ignored, a write past the limit fails or comes short instead of ending the
    // process.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    // The current limit is saved so it can be restored below.
    const rlim_t unlimited = limit.rlim_cur;
    limit.rlim_cur = 700;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto sink = MakeJsonFileSink(path_, clock_);
    const std::string text(150, 'x');
    for (int i = 0; i < 3; ++i) {
      sink->Report({"KaveroTCPIP", EventType::kError, 1, 0, text});
    }
    // Two lines in one write, the second of them cut.
    const EventEntry pair[] = {{"KaveroTCPIP", EventType::kError, 1, 0, "a"},
                               {"KaveroTCPIP", EventType::kError, 1, 0, text}};
    sink->ReportAll(pair);
    limit.rlim_cur = unlimited;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    // With the limit lifted, this entry must start on a line of its own, after the cut line has
    // been removed.
    sink->Report({"KaveroTCPIP", EventType::kError, 1, 0, "after"});
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The child must have exited normally with 0. The file itself is checked from the parent.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string content = ReadWholeFile(path_);
  // A final line feed shows that no cut line is left.
  ASSERT_EQ(content.back(), '\n');
  std::vector<std::string> texts;
  for (const auto& line : SplitLines(content)) {
    const auto event = ParseJsonEvent(line);
    ASSERT_TRUE(event.has_value()) << line;
    // Five characters tell the long "x" texts apart from "a" and "after".
    texts.push_back(event->text.substr(0, 5));
  }
  // Three lines of about 230 bytes fit 700 bytes twice; the third is cut
  // and removed, "a" fits, the long one after it does not.
  EXPECT_EQ(texts, (std::vector<std::string>{"xxxxx", "xxxxx", "a", "after"}));
}

TEST_F(JsonSinkTest, EnvironmentChoosesTheFileSinkForAPath) {
  ::setenv("KVX_EVENT_LOG", path_.c_str(), 1);
  // The variable is read when the sink is made: it is removed before Report, yet the entry still
  // goes to the path.
  auto sink = MakeEventSinkFromEnvironment();
  ::unsetenv("KVX_EVENT_LOG");
  sink->Report({"KaveroTCPIP", EventType::kInformation, 1, 0, "x"});
  const auto event = ParseJsonEvent(SplitLines(ReadWholeFile(path_)).at(0));
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->text, "x");
}

TEST(StderrSinkTest, WritesOneReadableLine) {
  ::setenv("KVX_EVENT_LOG", "stderr", 1);
  // The value "stderr" selects the stderr sink, not a file of that name.
  auto sink = MakeEventSinkFromEnvironment();
  ::unsetenv("KVX_EVENT_LOG");
  ::testing::internal::CaptureStderr();
  sink->Report({"KaveroTCPIP", EventType::kWarning, 1, 0, "ge\xEFnd"});
  sink->Report({"KvxTCPServer", EventType::kError, 0, 0, "boom"});
  const std::string out = ::testing::internal::GetCapturedStderr();
  // Each line holds the local date and time to the second, the source, the type word and the text
  // in UTF-8.
  EXPECT_THAT(out, ::testing::MatchesRegex(
                       "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                       "KaveroTCPIP Warning: ge\xC3\xAFnd\n"
                       "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                       "KvxTCPServer Error: boom\n"));
}

// The line is written in one pass over the code-page text; it must equal
// escaping the text's UTF-8 form, for every byte value and at the edges of
// the padded time fields.
TEST(JsonEventLineTest, EqualsTheEscapedUtf8OfEveryByte) {
  // The last field, 6, becomes .006 in the time.
  const LocalTime time{2026, 1, 2, 3, 4, 5, 6};
  const std::string head =
      "{\"time\":\"2026-01-02T03:04:05.006\",\"source\":\"KaveroTCPIP\","
      "\"type\":4,\"id\":1,\"category\":0,\"text\":\"";
  for (int b = 0; b < 256; ++b) {
    // Each byte sits between "a" and a double quote, so its conversion and escaping are checked
    // next to another escaped character.
    const std::string text = std::string("a") + static_cast<char>(b) + "\"z";
    // The one-pass line must equal JsonEscape applied to the full UTF-8 conversion of the text.
    EXPECT_EQ(JsonEventLine(
                  time, {"KaveroTCPIP", EventType::kInformation, 1, 0, text}),
              head + JsonEscape(Cp1252ToUtf8(text)) + "\"}\n")
        << "byte " << b;
  }
  // Year 999 is padded to four digits, a negative id and a nonzero category are written as plain
  // numbers, and the source is converted from the code page like the text.
  EXPECT_EQ(JsonEventLine({999, 12, 31, 23, 59, 59, 999},
                          {"Kv\xe9", EventType::kError, -7, 12, ""}),
            "{\"time\":\"0999-12-31T23:59:59.999\",\"source\":\"Kv\xc3\xa9\","
            "\"type\":1,\"id\":-7,\"category\":12,\"text\":\"\"}\n");
}

}  // namespace
}  // namespace kvx

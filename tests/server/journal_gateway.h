// One run of the gateway's archive with its journal, for tests: archive,
// journal (recovered at construction, no checkpoint thread) and entries.
#ifndef KVX_TESTS_SERVER_JOURNAL_GATEWAY_H_
#define KVX_TESTS_SERVER_JOURNAL_GATEWAY_H_

#include <string>
#include <vector>

#include "core/event_log.h"
#include "fakes/fake_clock.h"
#include "fakes/recording_event_sink.h"
#include "observability/metrics.h"
#include "server/archive_journal.h"
#include "server/message_archive.h"
#include "server/server_settings.h"

namespace kvx {

// Archive directory given both to the settings and to the journal.
inline constexpr char kJournalTestArchive[] = "/srv/XML";
inline constexpr char kJournalTestDirectory[] = "/p/KvxTCPIP/Journal";

// The directories the runs below need.
template <typename Files>
void AddJournalTestTree(Files& files) {
  for (const char* dir : {"/p", "/p/KvxTCPIP", "/srv", kJournalTestArchive}) {
    files.AddDirectory(dir);
  }
}

struct GatewayRun {
  // journal is declared last, so archive, clock and events exist before it is built with them.
  GatewayRun(FileSystem& files, std::uint64_t segment_bytes,
             std::uint64_t max_segments)
      : files(files),
        journal(archive, files, clock, events,
                Options(segment_bytes, max_segments), kJournalTestArchive) {
    // Recovery runs before any group is written.
    journal.Recover();
  }
  // max_bytes is segments times size; 16 segments of 4096 bytes allow 65536.
  static JournalOptions Options(std::uint64_t segment_bytes,
                                std::uint64_t max_segments) {
    JournalOptions options;
    options.directory = kJournalTestDirectory;
    options.segment_bytes = segment_bytes;
    options.max_bytes = max_segments * segment_bytes;
    return options;
  }
  // Writes one group; the outcomes in order.
  std::vector<ArchiveOutcome> Group(const std::vector<ArchiveRequest>& reqs) {
    // outcomes is sized before items take pointers into it and never grows, so the pointers stay
    // valid while WriteGroup fills them in order.
    std::vector<ArchiveOutcome> outcomes(reqs.size());
    std::vector<ArchiveJournal::Item> items;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      items.push_back({&reqs[i], &outcomes[i]});
    }
    journal.WriteGroup(items);
    return outcomes;
  }

  FileSystem& files;
  Settings settings = [] {
    Settings s = TemplateSettings(kJournalTestArchive);
    // Archive syncing is on for every run.
    s.FArchiveSync = true;
    return s;
  }();
  FakeClock clock;
  Metrics metrics;
  MessageArchive archive{settings, files, clock, metrics};
  RecordingEventSink sink;
  EventLog events{sink};
  ArchiveJournal journal;
};

}  // namespace kvx

#endif  // KVX_TESTS_SERVER_JOURNAL_GATEWAY_H_

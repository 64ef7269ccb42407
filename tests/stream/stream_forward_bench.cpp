// The stream feed's forwarding rate: a journal of N frame records from C
// clients, made before the feed starts, forwarded to a stream on the
// servers given (a single local nats-server is enough), timed from the
// start to the last acknowledgement. Not a test: it prints figures.
// Usage: kvx_stream_forward_bench URL [records] [clients...]
#include <nats/nats.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/event_log.h"
#include "fakes/network_namespace.h"
#include "fakes/recording_event_sink.h"
#include "fakes/temp_dir.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "server/journal.h"
#include "server/journal_checkpointer.h"
#include "stream/stream_forwarder.h"

namespace kvx {
namespace {

// A file stream "BENCH" on kavero.> with one replica, made anew.
bool MakeStream(const std::string& url) {
  // Connects, gets a JetStream context, drops any stream named BENCH and adds a file-stored one.
  // It returns false when the connect fails.
  natsConnection* nc = nullptr;
  jsCtx* js = nullptr;
  if (natsConnection_ConnectTo(&nc, url.c_str()) != NATS_OK) return false;
  bool ok = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK;
  if (ok) {
    // The delete's result is ignored, so a first run with no BENCH stream goes on to the add.
    js_DeleteStream(js, "BENCH", nullptr, nullptr);
    jsStreamConfig config;
    jsStreamConfig_Init(&config);
    const char* subjects[] = {"kavero.>"};
    config.Name = "BENCH";
    config.Subjects = subjects;
    config.SubjectsLen = 1;
    config.Storage = js_FileStorage;
    // After a successful context, ok reflects only whether the add succeeded.
    ok = js_AddStream(nullptr, js, &config, nullptr, nullptr) == NATS_OK;
    jsCtx_Destroy(js);
  }
  // The connection is destroyed on every path past the connect; the context only when it was made.
  natsConnection_Destroy(nc);
  return ok;
}

// One run: the records per second.
double Run(const std::string& url, int records, int clients, int run) {
  // The journal is filled before the feed starts, so the timed span covers only forwarding and
  // acknowledgement.
  TempDir dir("kvx-forward-bench");
  PosixFileSystem files;
  files.CreateDirectory(dir.path() + "/XML");
  JournalOptions options;
  options.directory = dir.path() + "/Journal";
  Journal journal(files, options);
  journal.Open();
  SystemClock clock;
  RecordingEventSink sink;
  EventLog events(sink);
  JournalCheckpointer checkpointer(journal, files, dir.path() + "/XML", clock,
                                   events);
  const std::string payload(600, 'x');
  // Records go in groups of at most 50, each appended then committed; 120 records give groups of
  // 50, 50 and 20.
  for (int done = 0; done < records;) {
    std::vector<JournalRecord> group;
    for (int i = 0; i < 50 && done < records; ++i, ++done) {
      JournalRecord r;
      r.unix_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
      r.request.raw = payload;
      r.request.decoded = "<Msg>" + payload + "</Msg>";
      r.request.reply = "ACK";
      r.request.type = "ABC";
      // The peer port cycles through done % clients; with 4 clients the records take ports 40000
      // to 40003 in turn.
      r.request.peer = "10.0.0.1:" + std::to_string(40000 + done % clients);
      r.names = {dir.path() + "/XML/" + std::to_string(done) + ".TXT",
                 dir.path() + "/XML/" + std::to_string(done) + ".XML"};
      group.push_back(std::move(r));
    }
    journal.Append(group);
    journal.Commit();
  }
  StreamConnectOptions connect;
  connect.urls = {url};
  connect.name = "forward-bench";
  auto client = MakeNatsStreamClient(connect);
  StreamFeedOptions feed_options;
  // The gateway name combines the process id, run and client count, so each run in one process
  // gets a different name.
  feed_options.gateway = "bench-" + std::to_string(getpid()) + "-" +
                         std::to_string(run) + "-" + std::to_string(clients);
  StreamForwarder feed(journal, checkpointer, files, *client, clock, events,
                       feed_options);
  const auto start = std::chrono::steady_clock::now();
  feed.Start();
  // Every record up to the journal's durable sequence is marked settled at once. The loop then
  // polls every 200 µs until nothing is pending.
  feed.Settled(journal.durable_sequence());
  while (feed.Figures().pending > 0) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  const StreamFeedFigures figures = feed.Figures();
  feed.Stop();
  // A run that published a different count than it wrote exits the program with 1 rather than
  // print a rate.
  if (figures.published != static_cast<std::uint64_t>(records)) {
    std::fprintf(stderr, "published %llu of %d\n",
                 static_cast<unsigned long long>(figures.published), records);
    std::exit(1);
  }
  // With 20000 records forwarded in 0.5 s this returns 40000.
  return records / seconds;
}

}  // namespace
}  // namespace kvx

int main(int argc, char** argv) {
  // The benchmark refuses to run outside a private network namespace.
  if (!kvx::InPrivateNetworkNamespace()) {
    std::fprintf(stderr, "not in a private network namespace\n");
    return 1;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s URL [records] [clients...]\n", argv[0]);
    return 64;
  }
  const std::string url = argv[1];
  // std::atoi turns a non-numeric argument into 0; records default to 20000.
  const int records = argc > 2 ? std::atoi(argv[2]) : 20000;
  std::vector<int> clients;
  for (int i = 3; i < argc; ++i) clients.push_back(std::atoi(argv[i]));
  // Without client counts given, runs are made for 1, 4 and 50 clients.
  if (clients.empty()) clients = {1, 4, 50};
  if (!kvx::MakeStream(url)) {
    std::fprintf(stderr, "cannot make the stream at %s\n", url.c_str());
    return 1;
  }
  for (const int c : clients) {
    // Each client count runs once, always with run index 0, each on a fresh journal.
    const double rate = kvx::Run(url, records, c, 0);
    std::printf("clients %d records %d: %.0f messages/s\n", c, records, rate);
  }
  return 0;
}

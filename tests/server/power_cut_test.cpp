// Power cuts at thousands of points of the journaled archive: during group
// commits, checkpoints, segment changes and recovery itself. Modelled on
// leveldb's fault_injection_test: the file system keeps only what was made
// durable (see PowerCutFileSystem).
//
// KVX_POWER_CUT_ITERATIONS sets the number of cuts (default 3000; 1000
// unoptimised, 300 under a sanitizer); KVX_POWER_CUT_SEED the first seed
// (default 1).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/line_list.h"
#include "fakes/power_cut_file_system.h"
#include "observability/metrics.h"
#include "platform/clock.h"
#include "server/journal_checkpointer.h"
#include "server/journal_gateway.h"

namespace kvx {
namespace {

// Sanitizers and unoptimised builds run fewer, so that the test stays a
// matter of seconds everywhere.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KVX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KVX_SANITIZED 1
#endif
#endif
#if defined(KVX_SANITIZED)
constexpr int kDefaultIterations = 300;
#elif !defined(__OPTIMIZE__)
constexpr int kDefaultIterations = 1000;
#else
constexpr int kDefaultIterations = 3000;
#endif

// Small segments (about six records each) and a small journal: segments
// change, are recycled and run full often.
constexpr std::uint64_t kSegment = 1024;
constexpr std::uint64_t kSegments = 8;
constexpr int kConnections = 4;
constexpr int kFramesEach = 12;

int EnvNumber(const char* name, int fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::atoi(text) : fallback;
}

struct Frame {
  ArchiveRequest request;
  std::string raw_bytes;      // of its raw file
  std::string decoded_bytes;  // of its decoded file (none: empty)
  bool answered = false;
  ArchiveNames names;  // answered with
};

// The frames of the load: unique bytes, a mix of COM, other types and
// raw-only frames, of different lengths.
std::vector<std::vector<Frame>> MakeFrames(std::mt19937_64& random) {
  std::vector<std::vector<Frame>> connections(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    for (int i = 0; i < kFramesEach; ++i) {
      const std::string id = std::to_string(c) + "-" + std::to_string(i);
      Frame f;
      f.request.raw =
          "\x01"
          "frame " +
          id + std::string(random() % 120, '.');
      const int kind = static_cast<int>(random() % 4);
      if (kind < 2) f.request.kind = ArchiveKind::kCom;
      if (kind == 2) f.request.kind = ArchiveKind::kDiv;
      if (f.request.kind) f.request.decoded = "message " + id + "\nend";
      f.raw_bytes = f.request.raw + "\r\n";
      if (f.request.kind) f.decoded_bytes = LineListText(f.request.decoded);
      connections[c].push_back(std::move(f));
    }
  }
  return connections;
}

// Notes the outcome of `frame`: answered (also when refused with NAK for a
// "TCP_DIV_" file that could not be written: its raw file only), or not.
bool Answer(Frame& frame, const ArchiveOutcome& outcome) {
  const bool refused = outcome.failed == ArchiveOutcome::Failed::kDecoded &&
                       frame.request.kind == ArchiveKind::kDiv;
  if (outcome.failed != ArchiveOutcome::Failed::kNone && !refused) {
    return false;
  }
  frame.answered = true;
  frame.names = outcome.names;
  if (refused) frame.decoded_bytes.clear();
  return true;
}

// The faults of a load: failing data syncs, refused files, names taken by
// another process.
void InjectFaults(PowerCutFileSystem& files) {
  files.FailDataSyncs(0.03);
  files.FailCreates("/TCP_COMx_", 0.01);
  files.FailCreates("/TCP_DIV_", 0.02);
  files.FailCreates("/TCP_COM_", 0.02);
  files.ForeignCreates(0.02);
}

bool IsArchiveFile(const std::string& path) {
  return path.rfind(std::string(kJournalTestArchive) + "/TCP_", 0) == 0;
}

// The decoded twin of a raw name with the same number, for each prefix.
std::vector<std::string> TwinsOf(const std::string& raw) {
  std::vector<std::string> twins;
  for (const char* prefix : {"TCP_COM_", "TCP_DIV_"}) {
    std::string twin = raw;
    twin.replace(twin.find("TCP_COMx_"), 9, prefix);
    twin.replace(twin.size() - 4, 4, ".XML");
    twins.push_back(twin);
  }
  return twins;
}

// Where the power went: the call that was running at the cut.
enum class Phase { kNone, kGroup, kCheckpoint, kSegment, kRecovery };

class PowerCutTest : public ::testing::Test {
 protected:
  // Runs `step` and notes it as the phase of the cut when the cut fell in it.
  template <typename Step>
  void During(Phase phase, Step step) {
    const bool before = files_->cut();
    step();
    if (!before && files_->cut()) cut_in_ = phase;
  }

  void Load(std::mt19937_64& random, std::uint64_t cut_at);
  void Maintain(GatewayRun& run, std::mt19937_64& random);
  void LoadThreaded(std::uint64_t cut_at);
  void Send(ArchiveWriter& writer, std::vector<Frame>& frames);
  void Recover(std::mt19937_64& random);
  void Check(std::uint64_t seed);
  void CheckFrame(std::uint64_t seed, const Frame& f,
                  const std::map<std::string, std::string>& files,
                  std::map<std::string, std::vector<std::string>>& where);
  std::map<std::string, std::string> ArchiveFiles() const;
  void CutOnce(int seed, std::uint64_t cut_at, std::map<Phase, int>& cuts);

  std::unique_ptr<PowerCutFileSystem> files_;
  std::vector<std::vector<Frame>> frames_;
  std::map<std::string, std::string> foreign_;  // placed by the test
  Phase cut_in_ = Phase::kNone;
};

// The connections send their frames in order, each waiting for its answer;
// a frame that fails is sent again. Checkpoints and the next segment are
// made between groups, as the checkpoint thread would.
void PowerCutTest::Load(std::mt19937_64& random, std::uint64_t cut_at) {
  GatewayRun run(*files_, kSegment, kSegments);
  InjectFaults(*files_);
  files_->CutAt(cut_at);
  std::vector<std::size_t> next(kConnections, 0);
  std::bernoulli_distribution coin(0.5);
  for (int guard = 0; guard < 2000 && !files_->cut(); ++guard) {
    std::vector<int> senders;  // a random part of those with frames left
    for (int c = 0; c < kConnections; ++c) {
      if (next[c] < frames_[c].size() && (coin(random) || senders.empty())) {
        senders.push_back(c);
      }
    }
    if (senders.empty()) break;
    std::vector<ArchiveRequest> requests;
    for (const int c : senders) requests.push_back(frames_[c][next[c]].request);
    std::vector<ArchiveOutcome> outcomes;
    During(Phase::kGroup, [&] { outcomes = run.Group(requests); });
    for (std::size_t i = 0; i < senders.size(); ++i) {
      const int c = senders[i];
      if (Answer(frames_[c][next[c]], outcomes[i])) ++next[c];
    }
    Maintain(run, random);
  }
  files_->PowerCut();
}

// What the checkpoint thread would do now and then.
void PowerCutTest::Maintain(GatewayRun& run, std::mt19937_64& random) {
  std::bernoulli_distribution coin(0.5);
  if (coin(random)) {
    During(Phase::kCheckpoint,
           [&] { run.journal.checkpointer().CheckpointNow(); });
  }
  if (coin(random)) {
    During(Phase::kSegment, [&] {
      try {
        run.journal.journal().PrepareNext();
      } catch (const std::exception&) {
      }
    });
  }
}

// The same load on the gateway's own threads: one thread per connection
// hands its frames to the archive writer and waits for each answer, the
// checkpoint thread runs on its own (on the real clock, without spacing).
void PowerCutTest::LoadThreaded(std::uint64_t cut_at) {
  SystemClock clock;
  Settings settings = TemplateSettings(kJournalTestArchive);
  settings.FArchiveSync = true;
  Metrics metrics;
  MessageArchive archive(settings, *files_, clock, metrics);
  RecordingEventSink sink;
  EventLog events(sink);
  JournalOptions options = GatewayRun::Options(kSegment, kSegments);
  options.checkpoint_poll_ms = 1;
  options.checkpoint_spacing_ms = 0;
  options.checkpoint_interval_ms = 2;
  ArchiveJournal journal(archive, *files_, clock, events, options,
                         kJournalTestArchive);
  journal.Start();
  InjectFaults(*files_);
  files_->CutAt(cut_at);
  {
    ArchiveWriter writer(archive);
    writer.UseJournal(&journal);
    std::vector<std::thread> connections;
    for (auto& list : frames_) {
      connections.emplace_back([&writer, &list, this] { Send(writer, list); });
    }
    for (std::thread& t : connections) t.join();
  }
  files_->PowerCut();
}

// One connection: each frame until it is answered, or the power is gone.
void PowerCutTest::Send(ArchiveWriter& writer, std::vector<Frame>& frames) {
  for (Frame& frame : frames) {
    for (;;) {
      std::promise<ArchiveOutcome> answer;
      writer.Submit(frame.request,
                    [&answer](ArchiveOutcome o) { answer.set_value(o); });
      if (Answer(frame, answer.get_future().get())) break;
      if (files_->cut()) return;
    }
  }
}

// The next start: sometimes another process took the names of lost files
// meanwhile; sometimes the power goes again during the recovery.
void PowerCutTest::Recover(std::mt19937_64& random) {
  const bool torn = random() % 2 == 0;
  files_->Restart(torn);
  for (const auto& list : frames_) {
    for (const Frame& f : list) {
      if (f.answered && !files_->FileExists(f.names.raw) && random() % 4 == 0) {
        const std::string text = "foreign file at " + f.names.raw;
        files_->AddDurableFile(f.names.raw, text);
        foreign_[f.names.raw] = text;
      }
    }
  }
  if (random() % 2 == 0) {
    files_->CutAt(1 + random() % 40);
    During(Phase::kRecovery, [&] {
      try {
        GatewayRun interrupted(*files_, kSegment, kSegments);
      } catch (const std::exception&) {
      }
    });
    files_->PowerCut();
    files_->Restart(torn);
  }
}

// Every answered frame's files, whole, under the name it was answered with
// (or, where another file holds that name, under one other number); no
// frame's bytes in two files; nothing replaced; only whole files left.
void PowerCutTest::Check(std::uint64_t seed) {
  const auto files = ArchiveFiles();
  std::map<std::string, std::vector<std::string>> where;  // bytes -> paths
  for (const auto& [path, bytes] : files) where[bytes].push_back(path);
  std::set<std::string> known;
  for (const auto& list : frames_) {
    for (const Frame& f : list) {
      known.insert(f.raw_bytes);
      if (!f.decoded_bytes.empty()) known.insert(f.decoded_bytes);
      CheckFrame(seed, f, files, where);
    }
  }
  for (const auto& [path, bytes] : files) {
    const auto foreign = foreign_.find(path);
    if (foreign != foreign_.end()) {
      EXPECT_EQ(bytes, foreign->second) << "seed " << seed;
    } else {
      EXPECT_TRUE(known.count(bytes) || bytes.rfind("foreign ", 0) == 0)
          << "seed " << seed << ": not a whole file " << path;
    }
  }
  EXPECT_EQ(files_->Violations(), std::vector<std::string>())
      << "seed " << seed;
}

// One frame's bytes in one file at most; an answered frame's files whole,
// under the name it was answered with or, where another file holds that
// name, under another number, raw and decoded alike.
void PowerCutTest::CheckFrame(
    std::uint64_t seed, const Frame& f,
    const std::map<std::string, std::string>& files,
    std::map<std::string, std::vector<std::string>>& where) {
  for (const std::string* bytes : {&f.raw_bytes, &f.decoded_bytes}) {
    if (!bytes->empty()) {
      EXPECT_LE(where[*bytes].size(), 1u)
          << "seed " << seed << " twice: " << *bytes;
    }
  }
  if (!f.answered) return;
  const auto raw = where.find(f.raw_bytes);
  ASSERT_TRUE(raw != where.end() && !raw->second.empty())
      << "seed " << seed << ": answered frame lost " << f.names.raw;
  const std::string& at = raw->second[0];
  if (at != f.names.raw) {
    EXPECT_TRUE(foreign_.count(f.names.raw))
        << "seed " << seed << ": moved without cause " << f.names.raw;
  }
  if (f.decoded_bytes.empty()) return;
  const auto twins = TwinsOf(at);
  EXPECT_TRUE(std::any_of(twins.begin(), twins.end(),
                          [&](auto& twin) {
                            const auto it = files.find(twin);
                            return it != files.end() &&
                                   it->second == f.decoded_bytes;
                          }))
      << "seed " << seed << ": decoded file of " << at;
}

std::map<std::string, std::string> PowerCutTest::ArchiveFiles() const {
  std::map<std::string, std::string> archive;
  for (const auto& [path, bytes] : files_->Files()) {
    if (IsArchiveFile(path)) archive[path] = bytes;
  }
  return archive;
}

// One cut: a load cut at `cut_at`, the next start (perhaps cut too), a
// full recovery, the checks, and a second recovery that changes nothing.
void PowerCutTest::CutOnce(int seed, std::uint64_t cut_at,
                           std::map<Phase, int>& cuts) {
  files_ = std::make_unique<PowerCutFileSystem>(seed);
  AddJournalTestTree(*files_);
  foreign_.clear();
  cut_in_ = Phase::kNone;
  std::mt19937_64 random(seed);
  frames_ = MakeFrames(random);
  Load(random, cut_at == 0 ? 0 : 1 + random() % cut_at);
  ++cuts[cut_in_];
  cut_in_ = Phase::kNone;
  Recover(random);
  if (cut_in_ == Phase::kRecovery) ++cuts[Phase::kRecovery];
  { GatewayRun recovered(*files_, kSegment, kSegments); }
  Check(static_cast<std::uint64_t>(seed));
  const auto before = ArchiveFiles();
  {
    GatewayRun again(*files_, kSegment, kSegments);
    EXPECT_NE(again.sink.Texts()[0].find(" 0 archiefbestanden teruggezet"),
              std::string::npos)
        << "seed " << seed << ": " << again.sink.Texts()[0];
  }
  EXPECT_EQ(ArchiveFiles(), before) << "seed " << seed;
}

TEST_F(PowerCutTest, AnsweredFramesSurviveEveryCut) {
  const int iterations =
      EnvNumber("KVX_POWER_CUT_ITERATIONS", kDefaultIterations);
  const int first = EnvNumber("KVX_POWER_CUT_SEED", 1);
  // The operations of a load that is never cut, to spread the cuts over
  // them and a little beyond.
  files_ = std::make_unique<PowerCutFileSystem>(0);
  AddJournalTestTree(*files_);
  std::mt19937_64 random(0);
  frames_ = MakeFrames(random);
  Load(random, 0);
  const std::uint64_t span = files_->operations();
  ASSERT_GT(span, 100u);
  int answered = 0;
  std::map<Phase, int> cuts;
  for (int seed = first; seed < first + iterations && !HasFailure(); ++seed) {
    CutOnce(seed, span + span / 4, cuts);
    for (const auto& list : frames_) {
      for (const Frame& f : list) answered += f.answered;
    }
  }
  // The cuts fell everywhere: in group commits, checkpoints, the making of
  // segments and recoveries; some loads were cut early, some late.
  for (const Phase phase :
       {Phase::kGroup, Phase::kCheckpoint, Phase::kSegment, Phase::kRecovery}) {
    EXPECT_GT(cuts[phase], iterations / 50) << static_cast<int>(phase);
  }
  EXPECT_GT(answered, iterations * kConnections * kFramesEach / 4);
}

// The same promise with the archive thread, the checkpoint thread and the
// connections' threads racing each other; fewer cuts, each at a random
// operation.
TEST_F(PowerCutTest, AnsweredFramesSurviveCutsOnTheGatewaysThreads) {
  const int iterations =
      EnvNumber("KVX_POWER_CUT_THREADED_ITERATIONS", kDefaultIterations / 30);
  for (int seed = 1; seed <= iterations; ++seed) {
    files_ = std::make_unique<PowerCutFileSystem>(seed);
    AddJournalTestTree(*files_);
    foreign_.clear();
    std::mt19937_64 random(seed);
    frames_ = MakeFrames(random);
    LoadThreaded(1 + random() % 600);
    Recover(random);
    { GatewayRun recovered(*files_, kSegment, kSegments); }
    Check(static_cast<std::uint64_t>(seed));
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace kvx

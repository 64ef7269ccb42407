/*
 * Makes the three pages fresh on each request from the HTTP threads: Prometheus text from the
 * counters plus process and disk facts, a JSON health report from EvaluateHealth, and an HTML
 * status page with counters, recent entries and a stream line. The constructor hands the endpoint
 * callbacks that capture this. Start records the listener descriptions the pages show and only
 * then starts the HTTP endpoint, so those fields are settled before any page is made. A metrics
 * listener that cannot start leaves only an error entry.
 */
#include "service/watch_endpoint.h"

#include <cstdio>

#include "core/cat.h"
#include "core/config.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "observability/event_recorder.h"
#include "observability/health.h"
#include "observability/metrics.h"
#include "observability/prometheus_text.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process_stats.h"
#include "server/tcp_server.h"
#include "service/disk_housekeeping.h"
#include "service/service_texts.h"
#include "status/computer_pakket.h"

namespace kvx {
namespace {

std::string Shown(const LocalTime& t) {
  char buf[32];
  // Fixed-width fields; snprintf truncates rather than overruns if a value is wider than its
  // field.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.year,
                t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

// Wall-clock seconds with a fraction, taken once for the process start time; uptime uses the
// separate monotonic started_.
double EpochSeconds() {
  return std::chrono::duration<double>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

WatchEndpoint::WatchEndpoint(const WatchSources& sources)
    : sources_(sources),
      version_(GetVersionString()),
      start_time_seconds_(EpochSeconds()),
      started_(sources.clock.Monotonic()),
      endpoint_(HttpPages{[this] { return MetricsPage(); },
                          [this] { return HealthPage(); },
                          [this] { return StatusPage(); }}) {}

void WatchEndpoint::Start(const LoadedSettings& loaded) {
  const Settings& s = loaded.values;
  // As /health has always said: a Port that is given, also one outside
  // 1..65535 that nothing listens on, is a listener that should be there.
  listener_configured_ = s.FPort >= 1;
  if (listener_configured_) {
    // Without a listener, tcp_binding_ keeps its "off".
    tcp_binding_ = Cat({s.FBinding, kOnPortText, std::to_string(s.FPort)});
  }
  const std::int32_t port = s.FMetricsPort;
  // MetricsPort below 1 leaves the endpoint off, metrics_binding_ empty and no entry written.
  if (port < 1) return;
  metrics_binding_ =
      Cat({s.FMetricsBinding, kOnPortText, std::to_string(port)});
  try {
    // An out-of-range port throws into the same catch as a failed listen, so both get the same
    // error entry; the narrowing cast runs only after PortInRange accepts the port.
    if (!PortInRange(port)) {
      throw KvxError(std::string(kMetricsPortOutOfRange));
    }
    endpoint_.Start(s.FMetricsBinding, static_cast<std::uint16_t>(port));
    sources_.events.WriteEventLog(Cat({kMetricsStartedText, metrics_binding_}),
                                  EventType::kInformation, kMetricsStarted);
  } catch (const std::exception& e) {
    sources_.events.WriteEventLog(
        Cat({kMetricsFailedText, metrics_binding_, ": ", e.what()}),
        EventType::kError, kMetricsFailed);
  }
}

bool WatchEndpoint::DatabaseConfigured() const {
  const Settings& s = sources_.settings;
  // All four of server, database, login and password must be non-empty; one empty value makes the
  // database count as not configured.
  return !s.FSQLServer.empty() && !s.FSQLDatabase.empty() &&
         !s.FSQLInlognaam.empty() && !s.FSQLPaswoord.empty();
}

namespace {
// "KAVERO (3 replicas), forwarding, 0 waiting" or "..., failing, 120
// waiting (oldest 4.2 s)".
std::string StreamLine(const StreamFacts& s) {
  std::string line =
      s.stream.empty()
          ? std::string("no stream found")
          : s.stream + " (" + std::to_string(s.replicas) + " replicas)";
  line += s.replicated ? ", replicated" : ", local";
  line += s.failing ? ", failing, " : ", forwarding, ";
  line += std::to_string(s.pending) + " waiting";
  if (s.pending > 0) {
    // Lag is truncated to whole seconds: 4.9 s shows as 4; with nothing pending the oldest part is
    // left out.
    line +=
        " (oldest " + std::to_string(static_cast<int>(s.lag_seconds)) + " s)";
  }
  return line;
}
}  // namespace

HttpReply WatchEndpoint::MetricsPage() const {
  ProcessFacts facts;
  facts.start_time_seconds = start_time_seconds_;
  facts.version = version_;
  facts.resident_bytes = ResidentBytes();
  facts.open_fds = OpenFileDescriptors();
  facts.max_fds = FileDescriptorLimit();
  // Free bytes and inodes are read from the output directory on each request, not cached.
  facts.archive_free_bytes = FreeBytes(sources_.settings.FOutputDirectory);
  facts.archive_free_inodes = FreeInodes(sources_.settings.FOutputDirectory);
  // Without a stream source, facts.stream keeps its default.
  if (sources_.stream) facts.stream = sources_.stream();
  return HttpReply{200, std::string(kPrometheusContentType),
                   RenderPrometheus(sources_.metrics, facts)};
}

HttpReply WatchEndpoint::HealthPage() const {
  const Metrics& m = sources_.metrics;
  HealthInputs in;
  in.paused = m.paused.Value() != 0;
  in.listener_configured = listener_configured_;
  in.listener_active = sources_.server.Active();
  in.archive_last_write_ok = m.archive_last_write_ok.Value() != 0;
  in.archive_queue = m.archive_queue.Value();
  in.archive_free_bytes = FreeBytes(sources_.settings.FOutputDirectory);
  // False while both marks are off; the marks themselves a reload may
  // change, and they are read on the service thread only.
  in.below_free_space_mark = sources_.housekeeping.BelowMark();
  in.database_configured = DatabaseConfigured();
  in.database_linked = m.database_linked.Value() != 0;
  // A missing source and a source that returns nothing both leave the stream fields at their
  // defaults.
  if (const auto stream = sources_.stream ? sources_.stream() : std::nullopt) {
    in.stream_failing = stream->failing;
    in.stream_replicated = stream->replicated;
  }
  HealthReport report = EvaluateHealth(in);
  return HttpReply{report.http_status, "application/json",
                   std::move(report.json)};
}

std::vector<PageEntry> WatchEndpoint::Entries(
    std::vector<RecentEntry> recent) const {
  std::vector<PageEntry> entries;
  // recent is taken by value, so each text is moved into its page entry rather than copied.
  for (RecentEntry& e : recent) {
    entries.push_back(
        PageEntry{Shown(e.time), e.type, std::move(e.text), e.cut});
  }
  return entries;
}

HttpReply WatchEndpoint::StatusPage() const {
  const Metrics& m = sources_.metrics;
  StatusPageInputs in;
  in.paused = m.paused.Value() != 0;
  in.version = version_;
  const std::chrono::nanoseconds now = sources_.clock.Monotonic();
  // Both times are on the Clock's monotonic scale; the difference is truncated, so 90.7 s of
  // uptime shows as 90.
  in.uptime_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now - started_).count();
  in.tcp_binding = tcp_binding_;
  in.metrics_binding = metrics_binding_;
  in.connections_open = m.connections_open.Value();
  // The last-minute window is summed relative to the current monotonic second.
  in.frames_last_minute = m.replies_last_minute.Sum(
      std::chrono::duration_cast<std::chrono::seconds>(now).count());
  // The total is the sum of the three reply counters.
  in.frames_total =
      m.replies_inf.Value() + m.replies_ack.Value() + m.replies_nak.Value();
  in.archive_counter = sources_.server.FileCounter();
  in.archive_free_bytes = FreeBytes(sources_.settings.FOutputDirectory);
  in.database_configured = DatabaseConfigured();
  in.database_linked = m.database_linked.Value() != 0;
  if (const auto stream = sources_.stream ? sources_.stream() : std::nullopt) {
    in.stream = StreamLine(*stream);
  }
  // Problems and all recent entries are fetched separately, each with its time formatted by Shown.
  in.problems = Entries(sources_.recorder.RecentProblems());
  in.entries = Entries(sources_.recorder.Recent());
  return HttpReply{200, "text/html; charset=utf-8", RenderStatusPage(in)};
}

}  // namespace kvx

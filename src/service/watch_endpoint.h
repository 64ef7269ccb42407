// The HTTP endpoint of the module: /metrics, /health and the status page,
// filled from the module's counters and components.
#ifndef KVX_SERVICE_WATCH_ENDPOINT_H_
#define KVX_SERVICE_WATCH_ENDPOINT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "observability/http_endpoint.h"
#include "observability/metrics.h"
#include "observability/status_page.h"

namespace kvx {

class Clock;
class DiskHousekeeping;
class EventLog;
class EventRecorder;
class TCPServer;
struct RecentEntry;
struct Metrics;
struct LoadedSettings;
struct Settings;

// What the pages are made of; everything must outlive the endpoint and be
// safe to read from the HTTP threads.
struct WatchSources {
  Metrics& metrics;
  EventRecorder& recorder;
  TCPServer& server;
  const Settings& settings;  // read-only once the endpoint starts
  const Clock& clock;
  EventLog& events;
  // The free-space mark of the archive and log directories (MinFreeDiskMB).
  const DiskHousekeeping& housekeeping;
  // The stream feed's state; nothing while no feed runs.
  std::function<std::optional<StreamFacts>()> stream = {};
};

// Owned by the module. Start and Stop run on the service thread; the pages
// are made on the HTTP server's threads.
class WatchEndpoint {
 public:
  explicit WatchEndpoint(const WatchSources& sources);
  WatchEndpoint(const WatchEndpoint&) = delete;
  WatchEndpoint& operator=(const WatchEndpoint&) = delete;

  // With MetricsPort 1 or more, listens on MetricsBinding: an information
  // entry when it listens, an error entry when it cannot, a port above 65535
  // included (the service runs on without it). Port and Binding describe
  // the message listener on the pages.
  void Start(const LoadedSettings& loaded);
  void Stop() { endpoint_.Stop(); }
  std::uint16_t Port() const { return endpoint_.Port(); }

  HttpReply MetricsPage() const;
  HttpReply HealthPage() const;
  HttpReply StatusPage() const;

 private:
  bool DatabaseConfigured() const;
  std::vector<PageEntry> Entries(std::vector<RecentEntry> recent) const;

  WatchSources sources_;
  const std::string version_;
  const double start_time_seconds_;         // since the Unix epoch
  const std::chrono::nanoseconds started_;  // on the Clock's monotonic time
  // Written by Start before the endpoint listens, then read-only.
  bool listener_configured_ = false;
  std::string tcp_binding_ = "off";
  std::string metrics_binding_;
  HttpEndpoint endpoint_;  // last: stopped first, while the rest still lives
};

}  // namespace kvx

#endif  // KVX_SERVICE_WATCH_ENDPOINT_H_

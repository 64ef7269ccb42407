// The stream feed as the service runs it: the client of the stream's
// servers and the forwarder over the archive journal, made from the
// settings.
#ifndef KVX_SERVICE_STREAM_FEED_H_
#define KVX_SERVICE_STREAM_FEED_H_

#include <memory>
#include <optional>
#include <string>

#include "platform/stream_client.h"
#include "stream/stream_forwarder.h"

namespace kvx {

class ArchiveJournal;
class Clock;
class EventLog;
class FileSystem;
struct Settings;

// The forwarder's options from the settings; the gateway's name is
// GatewayName or else `host_name`.
StreamFeedOptions StreamFeedOptionsOf(const Settings& settings,
                                      const std::string& host_name);
// The client's options; throws KvxError naming the setting that is wrong.
StreamConnectOptions StreamConnectOptionsOf(const Settings& settings,
                                            const std::string& gateway);

// Thread-safety: Start and Stop on the service thread; Figures anywhere.
class StreamFeed {
 public:
  StreamFeed(const Settings& settings, FileSystem& files, const Clock& clock,
             EventLog& events);
  ~StreamFeed();  // Stop()

  // With StreamServers set: connects the feed to `journal` and starts it.
  // A setting that cannot be used is an error entry, and no feed runs.
  void Start(ArchiveJournal& journal);
  void Stop();
  std::optional<StreamFeedFigures> Figures() const;
  // The figures for /metrics, /health and the status page.
  std::optional<StreamFacts> Facts() const;

 private:
  const Settings& settings_;
  FileSystem& files_;
  const Clock& clock_;
  EventLog& events_;
  std::unique_ptr<StreamClient> client_;
  std::unique_ptr<StreamForwarder> forwarder_;
};

}  // namespace kvx

#endif  // KVX_SERVICE_STREAM_FEED_H_

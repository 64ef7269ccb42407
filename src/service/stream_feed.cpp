/*
 * Builds the running stream feed from the settings. Start derives the forwarder's and the client's
 * options, makes the client, then makes the forwarder over the journal, starts it and hands it to
 * the journal as its feed. When the client options or the client cannot be made, an error entry is
 * written and forwarder_ stays unset, so Figures and Facts return nothing. Stop, also run by the
 * destructor, stops only a forwarder that exists.
 */
#include "service/stream_feed.h"

#include <exception>

#include "core/event_log.h"
#include "core/settings.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "server/archive_journal.h"
#include "stream/stream_message.h"
#include "stream/stream_texts.h"

namespace kvx {

StreamFeedOptions StreamFeedOptionsOf(const Settings& settings,
                                      const std::string& host_name) {
  StreamFeedOptions options;
  options.prefix = settings.FStreamSubject;
  options.gateway =
      settings.FGatewayName.empty() ? host_name : settings.FGatewayName;
  // With GatewayName empty and no host name either, the gateway is "kavero", so the client's name
  // built from it is never left without a gateway part.
  if (options.gateway.empty()) options.gateway = "kavero";
  options.replicated = StreamReplicated(settings);
  return options;
}

StreamConnectOptions StreamConnectOptionsOf(const Settings& settings,
                                            const std::string& gateway) {
  StreamServerList servers = ParseStreamServers(settings.FStreamServers);
  // Servers are checked before the subject, so a thrown message names the first wrong setting
  // only.
  if (!servers.error.empty()) {
    throw KvxError(StreamSettingText("StreamServers", servers.error));
  }
  if (!ValidSubjectPrefix(settings.FStreamSubject)) {
    throw KvxError(StreamSettingText(
        "StreamSubject", "\"" + settings.FStreamSubject +
                             "\" is not a subject (A-Z a-z 0-9 _ - and dots)"));
  }
  StreamConnectOptions options;
  options.urls = std::move(servers.urls);
  options.ca_file = settings.FStreamCA;
  options.credentials_file = settings.FStreamCredentials;
  options.name = "kavero-gateway " + gateway;
  return options;
}

StreamFeed::StreamFeed(const Settings& settings, FileSystem& files,
                       const Clock& clock, EventLog& events)
    : settings_(settings), files_(files), clock_(clock), events_(events) {}

StreamFeed::~StreamFeed() { Stop(); }

void StreamFeed::Start(ArchiveJournal& journal) {
  // Returns when the feed is off or already made, so a second Start makes no second client or
  // forwarder.
  if (!StreamFeedOn(settings_) || forwarder_) return;
  const StreamFeedOptions options =
      StreamFeedOptionsOf(settings_, LocalHostName());
  try {
    client_ = MakeNatsStreamClient(
        StreamConnectOptionsOf(settings_, options.gateway));
  } catch (const std::exception& e) {
    // Only the options and the client are guarded; returning here leaves no forwarder and the
    // journal without a feed.
    events_.WriteEventLog(e.what(), EventType::kError, kStreamUnusable);
    return;
  }
  forwarder_ = std::make_unique<StreamForwarder>(
      journal.journal(), journal.checkpointer(), files_, *client_, clock_,
      events_, options);
  forwarder_->Start();
  // The journal is given the feed only after the forwarder has started.
  journal.SetFeed(forwarder_.get());
}

void StreamFeed::Stop() {
  if (forwarder_) forwarder_->Stop();
}

std::optional<StreamFeedFigures> StreamFeed::Figures() const {
  if (!forwarder_) return std::nullopt;
  return forwarder_->Figures();
}

std::optional<StreamFacts> StreamFeed::Facts() const {
  if (!forwarder_) return std::nullopt;
  // Facts copies one Figures snapshot; replication and forward latency are read from the forwarder
  // separately.
  const StreamFeedFigures f = forwarder_->Figures();
  StreamFacts facts;
  facts.replicated = forwarder_->Replicated();
  facts.failing = f.failing;
  facts.published = f.published;
  facts.failures = f.failures;
  facts.pending = f.pending;
  facts.lag_seconds = f.lag_seconds;
  facts.stream = f.stream;
  facts.replicas = f.replicas;
  facts.forward_seconds = forwarder_->forward_latency().Read();
  return facts;
}

}  // namespace kvx

#include "service/kavero_tcpip.h"

#include "core/cat.h"
#include "core/config.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/file_system.h"
#include "platform/line_list_file.h"
#include "platform/odbc.h"
#include "platform/stamps.h"
#include "server/archive_journal.h"
#include "server/server_texts.h"
#include "service/config_check.h"
#include "service/service_texts.h"
#include "service/settings_reload.h"
#include "service/working_tree.h"
#include "status/computer_pakket.h"
#include "stream/stream_forwarder.h"

namespace kvx {

TKaveroTCPIP::TKaveroTCPIP(const Platform& platform)
    : FPlatform(platform),
      FEventRecorder(FMetrics, platform.clock),
      FEventLog(platform.events, &FEventRecorder),
      FStatusReporter(FSettings, platform.clock, platform.system_info,
                      platform.lan_udp),
      FADO(platform.odbc.NewConnection(), FSettings, FEventLog,
           OdbcDriverName()),
      FTimers(platform.clock, platform.ticks, FEventLog, platform.events,
              TimerJobs{[this] { return DatabaseLinked(); },
                        [this] { OpenDatabase(); },
                        [this] { return FTCPServer.Active(); },
                        [this] {
                          // Only the listener ServiceStart configured.
                          if (FListenerBound && PrepareListener()) {
                            FTCPServer.Start();
                          }
                        },
                        [this] { SendStatusDatagram(kStatusHeartbeat); }}),
      ServerInterceptLogFile1(platform.files, platform.clock,
                              platform.program_path + ".log"),
      FExceptionFiles(platform.files, platform.clock,
                      platform.program_directory),
      FServerObserver(ServerInterceptLogFile1, FExceptionFiles),
      FDiskHousekeeping(
          FSettings, platform.files, platform.clock, FEventLog,
          platform.program_directory + "KvxTCPIP/Logs",
          [this] { return ServerInterceptLogFile1.CurrentFilename(); }),
      FStreamFeed(FSettings, platform.files, platform.clock, FEventLog),
      FTCPServer(FSettings, FEventLog, platform.files, platform.clock,
                 FServerObserver, FMetrics),
      FWatch(WatchSources{FMetrics, FEventRecorder, FTCPServer, FSettings,
                          platform.clock, FEventLog, FDiskHousekeeping,
                          [this] { return FStreamFeed.Facts(); }}) {}

// The database connection ends with the process; it is closed here, while
// the reporter still exists, so that its disconnect entry is written.
TKaveroTCPIP::~TKaveroTCPIP() {
  // A group waiting for the stream is let go before the server ends.
  FStreamFeed.Stop();
  try {
    FADO.Close();
  } catch (...) {
  }
}

void TKaveroTCPIP::ServiceStart(bool& /*started*/) {
  // Not guarded: a template that cannot be written ends the start.
  if (PrepareWorkingTree(FPlatform.files, FPlatform.program_directory)) {
    WriteEventLog(kInstalledWithConfig, EventType::kInformation);
  }
  try {
    WriteEventLog(kServiceStarted, EventType::kInformation);
    // Named before any listener starts, so that the first connection's
    // records go to this start's traffic log.
    NameTrafficLog();
    ActivateTimerList();
    // Receive buffers belong to the connections and start empty with each.
    const std::string config_path =
        FPlatform.program_directory + kConfigFileName;
    if (FPlatform.files.FileExists(config_path)) {
      const LineList config = LoadLineList(FPlatform.files, config_path);
      LoadSettings(config);
      FDiskHousekeeping.Start();
      StartArchiveJournal();
      EnableTimers();
      StartListener();
      FWatch.Start(FLoaded);
      SendStatusDatagram(kStatusStarted);
      // Read after the start datagram, which therefore carries no version.
      ReadProgramVersion();
    } else {
      WriteEventLog(kNoListener, EventType::kWarning);
    }
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    WriteEventLog(e.what(), EventType::kWarning, kServiceStartFailed);
  }
}

// Every setting is read here, once per start, by the one reader the
// configuration test uses too. An empty OutputDirectory would archive into
// the root directory: the reader gives the working tree's archive directory
// instead, and the start says so.
void TKaveroTCPIP::LoadSettings(const LineList& config) {
  FLoaded = ReadSettings(config, FPlatform.program_directory);
  FSettings = FLoaded.values;
  if (FLoaded.Origin("OutputDirectory").text.empty()) {
    WriteEventLog(Cat({kOutputDirectoryEmptyText, FSettings.FOutputDirectory}),
                  EventType::kWarning, kOutputDirectoryEmpty);
  }
}

// With ArchiveSync the archive is recovered from its journal before the
// listener opens, and frames are committed through it from then on. A
// journal that cannot be used is an error entry; the archive files are
// then synced per group, so no frame is answered before its files are on
// stable storage either way.
void TKaveroTCPIP::StartArchiveJournal() {
  if (!FSettings.FArchiveSync && !StreamFeedOn(FSettings)) return;
  JournalOptions options;
  options.directory = FPlatform.program_directory + "KvxTCPIP/Journal";
  options.max_bytes = JournalMaxBytes(FSettings.FMaxJournalMB);
  // The stream feed forwards from the journal; its groups are flushed
  // only for ArchiveSync.
  options.flush_groups = FSettings.FArchiveSync;
  if (StreamFeedOn(FSettings)) options.consumers = {kStreamHold};
  try {
    FTCPServer.EnableJournal(options);
    if (ArchiveJournal* journal = FTCPServer.archive_journal()) {
      FStreamFeed.Start(*journal);
    }
  } catch (const std::exception& e) {
    WriteEventLog(
        JournalUnusableText(options.directory, e.what(), FSettings.FArchiveSync,
                            StreamFeedOn(FSettings)),
        EventType::kError, kJournalUnusable);
  }
}

// The steps below join the subsystems to the lifecycle; each one is filled
// in where its subsystem is wired to the module.
void TKaveroTCPIP::ActivateTimerList() { FTimers.ActivateTimers(); }

void TKaveroTCPIP::EnableTimers() {
  FTimers.EnableDatabaseTimer();
  FTimers.ApplyHTTPTimer(FSettings.FHTTPTimer);
}

void TKaveroTCPIP::TimerTick() {
  FTimers.TimerList1.Tick();
  FDiskHousekeeping.Tick();
}

bool TKaveroTCPIP::DatabaseLinked() {
  const bool open = FADO.IsOpen();
  FMetrics.database_linked.Set(open ? 1 : 0);
  return open;
}

// An attempt counts when the four settings are given; a failed open throws
// to the timer, which reports it.
void TKaveroTCPIP::OpenDatabase() {
  if (!FSettings.FSQLServer.empty() && !FSettings.FSQLDatabase.empty() &&
      !FSettings.FSQLInlognaam.empty() && !FSettings.FSQLPaswoord.empty()) {
    FMetrics.database_link_attempts.Add();
  }
  FADO.Open();
  FMetrics.database_linked.Set(FADO.IsOpen() ? 1 : 0);
}

// Each start names a new traffic log; the file is opened by the first
// record, normally the first connection's.
void TKaveroTCPIP::NameTrafficLog() {
  ServerInterceptLogFile1.SetFilename(
      FPlatform.program_directory + "KvxTCPIP/Logs/TCP_IC" +
      FileStamp(FPlatform.clock.Now()) + ".txt");
  if (FSettings.FTrafficLogDaily) {
    ServerInterceptLogFile1.EnableDailyFiles(FPlatform.program_directory +
                                             "KvxTCPIP/Logs/TCP_IC");
  }
}

// Binds and starts the listener when the Port setting is 1 to 65535: the
// Binding text exactly as read. Without a Port a warning, outside the range
// an error says that nothing listens; the listener gets no binding then, so
// the watchdog starts nothing either. A failure to start is written as
// information and the start goes on.
void TKaveroTCPIP::StartListener() {
  if (FLoaded.Origin("Port").text.empty()) {
    WriteEventLog(kNoListener, EventType::kWarning);
    return;
  }
  const std::int32_t port = FSettings.FPort;
  if (!PortInRange(port)) {
    WriteEventLog(Cat({kPortText, std::to_string(port), kPortOutOfRangeEnd}),
                  EventType::kError, kPortOutOfRange);
    return;
  }
  try {
    FTCPServer.SetBinding(FSettings.FBinding, static_cast<std::uint16_t>(port));
    FListenerBound = true;
    if (!PrepareListener()) return;
    FTCPServer.Start();
    WriteEventLog(Cat({kListenerStartedText, FSettings.FBinding, kOnPortText,
                       std::to_string(port)}),
                  EventType::kInformation, kListenerStarted);
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    WriteEventLog(e.what(), EventType::kInformation, kListenerStartFailed);
  }
}

// Hands the listener's guards, read from the settings, to the server. An
// allow-list item that is not an address or prefix, or TLS files that
// cannot be used, are written as an error and keep the listener stopped:
// never a listener that lets in more than asked, nor one in clear text
// where TLS was asked. The TLS files are read anew each time, so that a
// retry picks up corrected files.
bool TKaveroTCPIP::PrepareListener() {
  EventLog::Entry failure;
  std::optional<ListenerGuards> guards = MakeGuards(FSettings, failure);
  if (!guards) {
    WriteEventLog(failure.text, failure.type, *failure.kind);
    return false;
  }
  FTCPServer.SetGuards(std::move(*guards));
  return true;
}

// The guards of `s`, with the TLS files read now (FTLS then holds them);
// nothing and the error entry in `failure` when they cannot be used.
std::optional<ListenerGuards> TKaveroTCPIP::MakeGuards(
    const Settings& s, EventLog::Entry& failure) {
  ListenerGuards guards;
  if (const auto allow = guards.allow.Parse(s.FAllowedClients); !allow.ok) {
    failure = {InvalidAllowListText(allow.bad_item), EventType::kError,
               &kAllowListInvalid};
    return std::nullopt;
  }
  if (const auto trusted = guards.proxy_trusted.Parse(s.FProxyTrustedSources);
      !trusted.ok) {
    failure = {InvalidTrustedSourcesText(trusted.bad_item), EventType::kError,
               &kTrustedSourcesInvalid};
    return std::nullopt;
  }
  guards.max_connections = s.FMaxConnections;
  guards.max_connections_per_client = s.FMaxConnectionsPerClient;
  guards.receive_timeout_seconds = s.FReceiveTimeout;
  const TlsSettings tls{s.FTLSCertificate, s.FTLSKey, s.FTLSClientCA};
  if (!TlsWanted(tls)) {
    FTLS.reset();
    return guards;
  }
  try {
    FTLS = std::make_shared<TlsContextHolder>(tls, FPlatform.program_directory);
  } catch (const std::exception& e) {
    failure = {TlsLoadFailedText(e.what()), EventType::kError, &kTlsUnusable};
    return std::nullopt;
  }
  guards.tls = FTLS;
  return guards;
}

// The result is not looked at: a datagram that cannot be sent is dropped
// without a word. A failure while building the record reaches the handler.
void TKaveroTCPIP::SendStatusDatagram(int code) {
  bool sent = false;
  try {
    sent = FStatusReporter.SendStatus(code, FProgramVersion);
  } catch (...) {
    FMetrics.datagrams_failed.Add();
    throw;
  }
  (sent ? FMetrics.datagrams_sent : FMetrics.datagrams_failed).Add();
}

void TKaveroTCPIP::ReadProgramVersion() {
  FProgramVersion = GetVersionString();
}

void TKaveroTCPIP::ServiceStop(bool& /*stopped*/) {
  // With ArchiveSync the operator sees that the syncs were really issued:
  // the journal's group flushes, or the commits without it.
  if (FSettings.FArchiveSync) {
    const std::optional<JournalFigures> journal = FTCPServer.JournalStats();
    const std::uint64_t syncs =
        journal ? journal->commits : FPlatform.files.SyncCount();
    WriteEventLog(
        Cat({kArchiveSyncedText, std::to_string(syncs), kArchiveSyncedEnd}),
        EventType::kInformation, kArchiveSynced);
    if (journal) {
      WriteEventLog(
          JournalFiguresText(journal->checkpoints, journal->checkpoint_mean_ms,
                             journal->checkpoint_max_ms, journal->max_bytes),
          EventType::kInformation, kJournalFigures);
    }
  }
  WriteEventLog(kServiceStopped, EventType::kInformation);
}

void TKaveroTCPIP::ServicePause(bool& /*paused*/) {
  FMetrics.paused.Set(1);
  SendStatusDatagram(kStatusPaused);
  WriteEventLog(kServicePaused, EventType::kInformation);
}

void TKaveroTCPIP::ServiceContinue(bool& continued) {
  FMetrics.paused.Set(0);
  WriteEventLog(kServiceContinued, EventType::kInformation);
  SendStatusDatagram(kStatusStarted);
  continued = true;
}

void TKaveroTCPIP::ServiceShutdown() {
  SendStatusDatagram(kStatusShutdown);
  WriteEventLog(kServiceShutdown, EventType::kInformation);
}

// Reads KvxTCPConfig.xml again with the reader and the checks of -CHECK.
// A file a start would not serve with changes nothing: one error entry, the
// running settings stay. Otherwise the listener's guards and TLS files (read
// anew) apply to connections accepted from now on, the free-space marks and
// retention days to the next check and sweep; open connections keep the
// guards they were accepted under. One entry names what changed and what
// waits for a restart.
void TKaveroTCPIP::ServiceReload() {
  const ConfigCheck check =
      CheckConfiguration(FPlatform.files, FPlatform.program_directory);
  if (const auto reasons = ReloadRefusals(check); !reasons.empty()) {
    WriteEventLog(SettingsReloadRefusedText(reasons), EventType::kError,
                  kSettingsReloadRefused);
    return;
  }
  const Settings& read = check.loaded->values;
  Settings next = FSettings;
  AssignReloadable(next, read);
  if (FListenerBound) {
    EventLog::Entry failure;
    std::optional<ListenerGuards> guards = MakeGuards(next, failure);
    if (!guards) {
      WriteEventLog(SettingsReloadRefusedText({failure.text}),
                    EventType::kError, kSettingsReloadRefused);
      return;
    }
    FTCPServer.SetGuards(std::move(*guards));
  }
  const ReloadChanges changes = CompareForReload(FSettings, read);
  // Only the reloadable fields are written: other threads read the others
  // without a lock.
  AssignReloadable(FSettings, next);
  WriteEventLog(SettingsReloadedText(changes.applied, changes.need_restart,
                                     FListenerBound && FTLS != nullptr),
                EventType::kInformation, kSettingsReloaded);
}

void TKaveroTCPIP::ServiceAfterInstall() {
  PrepareWorkingTree(FPlatform.files, FPlatform.program_directory);
  WriteEventLog(kServiceInstalled, EventType::kInformation);
}

UnitOptions TKaveroTCPIP::ServiceUnitOptions() {
  const std::string& dir = FPlatform.program_directory;
  const std::string tree = dir + "KvxTCPIP";
  const std::string config_path = dir + kConfigFileName;
  UnitOptions options;
  options.read_write_paths = {tree, config_path, dir + "KvxTCPData"};
  if (!FPlatform.files.FileExists(config_path)) return options;
  const LoadedSettings loaded =
      ReadSettings(LoadLineList(FPlatform.files, config_path), dir);
  // A relative or empty directory is not made writable: the service starts
  // in "/", where it must not write.
  const std::string& archive = loaded.Origin("OutputDirectory").text;
  if (!archive.empty() && archive.front() == '/' && archive != tree &&
      archive.rfind(tree + "/", 0) != 0) {
    options.read_write_paths.push_back(archive);
  }
  // Only a port a listener really binds, by the start's own port rule.
  const auto low = [](std::int32_t port) {
    return PortInRange(port) && port < 1024;
  };
  options.bind_low_port =
      low(loaded.values.FPort) || low(loaded.values.FMetricsPort);
  return options;
}

void TKaveroTCPIP::ServiceBeforeUninstall() {
  WriteEventLog(kServiceUninstalled, EventType::kInformation);
}

}  // namespace kvx

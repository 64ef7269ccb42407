/*
 * Reads the command line and does one thing: it prints the usage or the version, tests the
 * configuration, installs or uninstalls the systemd unit, or runs the service. Host builds the
 * platform objects and then the module. Running the service puts the lifecycle handlers of
 * ServiceThread on a thread of their own. A SignalThread posts each signal's control code into
 * that thread's queue. When the service manager asks for one, a watchdog built from the progress
 * of the service thread and the archive thread sends the pings.
 */
#include "service/service_host.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>

#include "core/cat.h"
#include "core/codepage.h"
#include "core/event_log.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/event_sinks.h"
#include "platform/file_system.h"
#include "platform/odbc.h"
#include "platform/program.h"
#include "platform/service_notifier.h"
#include "platform/signals.h"
#include "platform/system_info.h"
#include "platform/udp_broadcaster.h"
#include "platform/unit_installer.h"
#include "service/config_check.h"
#include "service/config_report.h"
#include "service/kavero_tcpip.h"
#include "service/liveness.h"
#include "service/service_texts.h"
#include "service/service_thread.h"
#include "service/watchdog.h"

namespace kvx {
namespace {

// The name used in the reports of a failed install or uninstall.
constexpr char kDisplayName[] = "Kavero TCP Server";
// Exit status of a command line that is refused (sysexits' EX_USAGE).
constexpr int kExitUsage = 64;

constexpr char kUsage[] =
    "Usage: KvxTCPServer [-INSTALL | -UNINSTALL | -CHECK] [-SILENT] [-HELP]\n"
    "                    [-VERSION]\n"
    "\n"
    "Without a switch the Kavero TCP/IP message gateway runs in the\n"
    "foreground as a systemd service (Type=notify). Its working tree and\n"
    "KvxTCPConfig.xml live beside the program.\n"
    "\n"
    "  -INSTALL    install the systemd unit KaveroTCPIP.service (in\n"
    "              $KVX_SYSTEMD_UNIT_DIR, default /etc/systemd/system)\n"
    "  -UNINSTALL  disable and remove the unit\n"
    "  -CHECK      test the configuration as a start reads it: every\n"
    "              setting, and what a start would refuse or change; exit\n"
    "              status 0 when a start would serve, 1 when not\n"
    "  -SILENT     with -INSTALL or -UNINSTALL: report failures only; with\n"
    "              -CHECK: print only the errors\n"
    "  -HELP       print this text\n"
    "  -VERSION    print the program version\n"
    "\n"
    "Switches may start with '/', '-' or '--' and are not case-sensitive;\n"
    "an argument that is not one of them is refused (exit status 64).\n"
    "Signals: TERM/INT stop, TSTP pause, CONT continue, USR1 interrogate,\n"
    "PWR shutdown, HUP reload KvxTCPConfig.xml (the allow-lists, limits,\n"
    "ReceiveTimeout, TLS, free-space marks and retention; the rest at the\n"
    "next start). KVX_EVENT_LOG chooses the event log: journal, stderr or\n"
    "the path of a JSON-lines file.\n";

// The platform objects of one process, in the order they must outlive
// each other: the event sink outlives the module, whose components may still
// write entries while they are destroyed.
struct Host {
  SystemClock clock;
  PosixFileSystem files;
  // Members are built in declaration order and destroyed in reverse, so the sink is destroyed
  // after the module, which is declared last.
  std::unique_ptr<EventSink> events = MakeEventSinkFromEnvironment();
  // Takes the clock, which is declared above and so is already built.
  ServiceTickSource ticks{clock};
  LinuxSystemInfo system_info;
  PosixUdpBroadcaster lan_udp;
  UnixOdbcConnectionFactory odbc;
  std::unique_ptr<TKaveroTCPIP> module;

  // The module is made in the constructor body, once every member that Platform refers to exists.
  Host() {
    module = std::make_unique<TKaveroTCPIP>(
        Platform{clock, files, *events, ticks, ProgramDirectory(), system_info,
                 lan_udp, ProgramPath(), odbc});
  }
};

// Install and uninstall reports go to the terminal: success to standard
// output, failure to standard error.
void Say(std::FILE* stream, const std::string& text) {
  // The module's texts are Windows-1252, so they are converted before they reach the terminal.
  std::fprintf(stream, "%s\n", Cp1252ToUtf8(text).c_str());
}

int Install(Host& host, bool silent) {
  try {
    // ServiceUnitOptions leaves the program path and the user empty, so they are filled in here.
    UnitOptions unit = host.module->ServiceUnitOptions();
    unit.program_path = ProgramPath();
    unit.user = ServiceUser();
    InstallUnit(unit);
    // When ServiceAfterInstall throws, the unit just installed is removed and the error is
    // rethrown to the outer catch, so a failed install leaves no unit behind.
    try {
      host.module->ServiceAfterInstall();
    } catch (...) {
      DeleteUnitQuietly();
      throw;
    }
  } catch (const std::exception& e) {
    Say(stderr, "Service \"" + std::string(kDisplayName) +
                    "\" failed to install with error: \"" + e.what() + "\"");
    return 1;
  }
  // SILENT hides only the success report; failures are always printed.
  if (!silent) Say(stdout, "Service installed successfully");
  return 0;
}

int Uninstall(Host& host, bool silent) {
  try {
    // The module's handler runs before the unit is removed; if it throws, the unit stays
    // installed.
    host.module->ServiceBeforeUninstall();
    UninstallUnit();
  } catch (const std::exception& e) {
    Say(stderr, "Service \"" + std::string(kDisplayName) +
                    "\" failed to uninstall with error: \"" + e.what() + "\"");
    return 1;
  }
  if (!silent) Say(stdout, "Service uninstalled successfully");
  return 0;
}

// The configuration test: the report on standard output, or with SILENT
// only a failing one, on standard error. Nothing is written, nothing starts.
int Check(bool silent) {
  // Uses its own file system and no Host, so no event sink or module is built for a check.
  PosixFileSystem files;
  const ConfigCheck check = CheckConfiguration(files, ProgramDirectory());
  const std::string report = RenderCheck(check, silent);
  std::fputs(report.c_str(), silent ? stderr : stdout);
  return check.Serves() ? 0 : 1;
}

// Names of the watched threads in the watchdog's entries.

// The watchdog, when the service manager watches this process: a ping every
// half interval while the service thread and the archive thread are idle or
// moving; either one busy for longer than the interval stops them.
std::unique_ptr<Watchdog> StartWatchdog(Host& host,
                                        const ServiceThread& service,
                                        std::unique_ptr<Liveness>& liveness,
                                        WatchdogNotifier& notifier,
                                        EventLog& events) {
  const auto interval = WatchdogInterval();
  // With no interval there is no watchdog: the function returns null and liveness stays empty.
  if (!interval) return nullptr;
  const auto limit =
      std::chrono::duration_cast<std::chrono::milliseconds>(*interval);
  // Tick counts wrap at 2^32 ms; a limit beyond half of that cannot be told.
  const auto limit_ms = static_cast<std::uint32_t>(
      std::min<std::int64_t>(limit.count(), 0x7FFFFFFF));
  // Liveness goes into the caller's pointer because the Watchdog keeps a reference to it, so it
  // must outlive the watchdog.
  liveness = std::make_unique<Liveness>(host.clock, limit_ms);
  liveness->Watch(std::string(kServiceThreadName), service.progress());
  liveness->Watch(std::string(kArchiveThreadName),
                  host.module->archive_progress());
  // Pings come every half limit, at least 1 ms apart, so a 1 ms limit still pings each 1 ms. The
  // state lambda holds `service` by reference.
  return std::make_unique<Watchdog>(
      *liveness, notifier, events,
      [&service] { return std::string(ServiceStateName(service.state())); },
      std::max(limit / 2, std::chrono::milliseconds(1)));
}

int RunService(Host& host) {
  SdNotifier notifier;
  ServiceThread service(*host.module, host.ticks, notifier, *host.events);
  SdWatchdogNotifier watchdog_notifier;
  EventLog watchdog_events(*host.events);
  // Declared before the watchdog, so liveness and the service thread object are destroyed after
  // it.
  std::unique_ptr<Liveness> liveness;
  const std::unique_ptr<Watchdog> watchdog = StartWatchdog(
      host, service, liveness, watchdog_notifier, watchdog_events);
  bool ran = false;
  {
    // The signal thread exists only inside this block, so it is gone before the service object and
    // the watchdog are destroyed.
    SignalThread signals([&service](int code) { service.Post(code); });
    std::thread thread([&] {
      try {
        ran = service.Run();
      } catch (const std::exception& e) {
        // A throw out of Run is logged, and `ran` stays false.
        WriteHostEvent(*host.events, Cat({kExecuteFailedText, e.what()}),
                       kHostExecuteFailed);
      }
    });
    thread.join();
  }
  // The exit status is 0 only when Run returned true, that is, when the start succeeded.
  return ran ? 0 : 1;
}

}  // namespace

int RunServiceHost(const std::vector<std::string>& args) {
  const CommandLine cmd = ParseCommandLine(args);
  // A non-switch argument is reported before an unknown switch; either one prints the usage to
  // standard error.
  if (!cmd.not_a_switch.empty() || !cmd.unknown_switch.empty()) {
    if (!cmd.not_a_switch.empty()) {
      std::fprintf(stderr, "KvxTCPServer: %s is not a switch.\n",
                   cmd.not_a_switch.c_str());
    } else {
      std::fprintf(stderr, "KvxTCPServer: unknown switch %s.\n",
                   cmd.unknown_switch.c_str());
    }
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  if (cmd.help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd.version) {
    std::printf("KvxTCPServer %d.%d.%d.%d\n", KVX_VERSION_MAJOR,
                KVX_VERSION_MINOR, KVX_VERSION_PATCH, KVX_VERSION_TWEAK);
    return 0;
  }
  // The check runs before Host is built, so it starts nothing.
  if (cmd.check) return Check(cmd.silent);
  Host host;
  // Install and Uninstall catch their own std::exception errors, so this catch mostly takes what
  // escapes from setting up or running the service. It is written to the host's event sink, and
  // the exit status is 1.
  try {
    if (cmd.install) return Install(host, cmd.silent);
    if (cmd.uninstall) return Uninstall(host, cmd.silent);
    return RunService(host);
  } catch (const std::exception& e) {
    WriteApplicationEvent(*host.events, e.what(), kProgramFailed);
    return 1;
  }
}

}  // namespace kvx

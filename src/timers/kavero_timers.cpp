/*
 * Builds the module's three timers and runs their handlers against the callbacks in TimerJobs.
 * DatabaseTimer opens the database and then switches UDPLan on, HTTPChecker restarts the listener,
 * and UDPLan sends heartbeats. The list's OnException hook sends anything a handler lets escape to
 * ReportApplicationException, which writes it through the application sink.
 */
#include "timers/kavero_timers.h"

#include <utility>

#include "core/core_texts.h"
#include "platform/error.h"

namespace kvx {

// Rethrows the stored exception only to sort it by type: an Abort writes nothing, a std::exception
// writes its own text, and anything else writes kUnknownException, each under kTimerHandlerFailed.
void ReportApplicationException(EventSink& sink, std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const Abort&) {
  } catch (const std::exception& e) {
    WriteApplicationEvent(sink, ExceptionText(e), kTimerHandlerFailed);
  } catch (...) {
    WriteApplicationEvent(sink, kUnknownException, kTimerHandlerFailed);
  }
}

KaveroTimers::KaveroTimers(const Clock& clock, TickScheduler& scheduler,
                           EventLog& events, EventSink& application_sink,
                           TimerJobs jobs)
    : TimerList1(clock, scheduler), FEvents(events), FJobs(std::move(jobs)) {
  // DatabaseTimer(), HTTPChecker() and UDPLan() reach the events by positions 0, 1 and 2, so these
  // Add calls must stay in this order.
  TimerList1.Add("DatabaseTimer", 60000, true,
                 [this](TTimerEvent& e) { TimerList1Events0Timer(e); });
  TimerList1.Add("HTTPChecker", 10000, false,
                 [this](TTimerEvent& e) { TimerList1Events1Timer(e); });
  TimerList1.Add("UDPLan", 30000, false,
                 [this](TTimerEvent& e) { TimerList1Events2Timer(e); });
  // The lambda keeps a reference to application_sink, which is why the sink must outlive this
  // object.
  TimerList1.OnException = [&application_sink](std::exception_ptr error) {
    ReportApplicationException(application_sink, std::move(error));
  };
}

void KaveroTimers::ActivateTimers() { TimerList1.SetActive(true); }

void KaveroTimers::EnableDatabaseTimer() { DatabaseTimer().SetEnabled(true); }

void KaveroTimers::ApplyHTTPTimer(std::int32_t http_timer) {
  // A setting of 0 or a negative number leaves HTTPChecker disabled at its constructed 10000 ms
  // interval.
  if (http_timer < 1) return;
  HTTPChecker().SetInterval(http_timer);
  HTTPChecker().SetEnabled(true);
}

void KaveroTimers::TimerList1Events0Timer(TTimerEvent& /*sender*/) {
  if (!FJobs.database_is_open()) {
    FJobs.open_database();
    FEvents.WriteEventLog(kDatabaseLinked, EventType::kInformation);
  }
  // Runs on every tick, so the heartbeat starts only once a tick has got past the database step
  // without throwing.
  UDPLan().SetEnabled(true);
}

void KaveroTimers::TimerList1Events1Timer(TTimerEvent& /*sender*/) {
  // Disabled while the start runs; if start_server throws, the re-enable below is skipped and the
  // watchdog stays off.
  HTTPChecker().SetEnabled(false);
  if (!FJobs.server_active()) FJobs.start_server();
  HTTPChecker().SetEnabled(true);
}

void KaveroTimers::TimerList1Events2Timer(TTimerEvent& /*sender*/) {
  try {
    FJobs.send_heartbeat();
  } catch (const std::exception& e) {
    FEvents.WriteEventLog(ExceptionText(e), EventType::kWarning,
                          kHeartbeatFailed);
  } catch (...) {
    FEvents.WriteEventLog(kUnknownException, EventType::kWarning,
                          kHeartbeatFailed);
  }
}

}  // namespace kvx

/*
 * Runs a thread that wakes once per period, asks liveness for a stall, and pings the notifier only
 * when there is none. held_ keeps one warning and one STATUS= line per stall, and one information
 * entry when pings resume. The destructor sets stopping_ under the mutex and signals, so a wait in
 * progress ends at once; it then joins the thread.
 */
#include "service/watchdog.h"

#include <utility>

#include "core/cat.h"
#include "core/event_log.h"
#include "platform/service_notifier.h"
#include "platform/thread_name.h"
#include "service/liveness.h"
#include "service/service_texts.h"

namespace kvx {

Watchdog::Watchdog(Liveness& liveness, WatchdogNotifier& notifier,
                   EventLog& events, StateText state,
                   std::chrono::milliseconds period)
    : liveness_(liveness),
      notifier_(notifier),
      events_(events),
      state_(std::move(state)),
      period_(period),
      thread_([this] { Run(); }) {}

Watchdog::~Watchdog() {
  {
    MutexLock lock(mutex_);
    stopping_ = true;
  }
  wake_.Signal();
  thread_.join();
}

void Watchdog::Run() {
  SetThreadName("kvx-watchdog");
  for (;;) {
    {
      MutexLock lock(mutex_);
      // The deadline is fixed before the wait, so a spurious wakeup waits only for the time that
      // is left.
      const auto until = std::chrono::steady_clock::now() + period_;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        wake_.WaitUntil(mutex_, until);
      }
      if (stopping_) return;
    }
    CheckOnce();
  }
}

void Watchdog::CheckOnce() {
  // A refused ping or status line is not reported: the service manager that
  // refuses them restarts the service anyway, and an entry every period
  // would only flood the log.
  const auto stall = liveness_.Check();
  if (stall) {
    // While held, later stalled checks neither ping nor write anything.
    if (held_) return;
    held_ = true;
    const std::string what =
        Cat({stall->worker, kBusyMiddle, std::to_string(stall->busy_ms / 1000),
             kBusyEnd});
    events_.WriteEventLog(Cat({kWatchdogHeldText, what}), EventType::kWarning,
                          kWatchdogHeld);
    try {
      notifier_.Status(state_() + " (watchdog: " + what + ")");
    } catch (const std::exception&) {
    }
    return;
  }
  try {
    notifier_.Ping();
  } catch (const std::exception&) {
  }
  if (!held_) return;
  held_ = false;
  events_.WriteEventLog(kWatchdogResumed, EventType::kInformation);
  try {
    notifier_.Status(state_());
  } catch (const std::exception&) {
  }
}

}  // namespace kvx

// The operator texts of the timer handlers (Windows-1252; the Dutch ones as
// designed) and the kinds of the entries they make.
#ifndef KVX_TIMERS_TIMER_TEXTS_H_
#define KVX_TIMERS_TIMER_TEXTS_H_

#include "core/entry_kind.h"

namespace kvx {

// Information: the database timer opened the database link.
inline constexpr EntryKind kDatabaseLinked{
    "Kavero TCP/IP server koppeling met SQL database succesvol",
    "database_linked", "4a17cd2a219e42b2979bb8ffba22bc58"};
// Warning, as designed: the message of the failure of a heartbeat.
inline constexpr EntryKind kHeartbeatFailed{
    {}, "heartbeat_failed", "8f0638a3d2b8498a9bfc11062e1c2be4"};
// Error of the application reporter, as designed: the message of a failure
// that escaped a timer handler.
inline constexpr EntryKind kTimerHandlerFailed{
    {}, "timer_handler_failed", "3c6b91bb0b2343c6b1d56721fef1f85d"};

}  // namespace kvx

#endif  // KVX_TIMERS_TIMER_TEXTS_H_

// What every connection of the server uses, and the listener's protections
// they are served under. Internal to the connection server.
#ifndef KVX_SERVER_CONNECTION_SERVICES_H_
#define KVX_SERVER_CONNECTION_SERVICES_H_

#include <memory>

#include "server/connection_limits.h"
#include "server/listener_guards.h"

namespace kvx {

class ArchiveWriter;
class Clock;
class ConnectionManager;
class Deadlines;
class EventLog;
class ReceiveBudget;
class ServerObserver;
class WarningLimiter;
struct Metrics;
struct Settings;

// The listener's protections as set at Start; fixed while it is active.
// The limits are made anew at each Start, when no connection is open.
struct Exposure {
  ListenerGuards guards;
  std::unique_ptr<ConnectionLimits> limits;
};

// Owned by the server, outlives its connections.
struct ConnectionServices {
  const Settings& settings;
  EventLog& events;
  ArchiveWriter& writer;
  ServerObserver& observer;
  ConnectionManager& manager;
  Metrics& metrics;
  ReceiveBudget& budget;  // every connection's receive buffer together
  const Clock& clock;
  Deadlines& deadlines;
  WarningLimiter& warnings;  // the entries about refused connections
  const Exposure& exposure;
};

}  // namespace kvx

#endif  // KVX_SERVER_CONNECTION_SERVICES_H_

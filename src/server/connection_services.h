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

// The listener's protections. `guards` is read and replaced on the accept
// strand only (at Start, and by a reload while the listener runs): a new
// connection takes the current ones with its ConnectionClient and keeps
// them for its lifetime. The limits are made anew at each Start, when no
// connection is open, so that they count every connection, and their
// maxima follow the guards.
struct Exposure {
  std::shared_ptr<const ListenerGuards> guards =
      std::make_shared<const ListenerGuards>();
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

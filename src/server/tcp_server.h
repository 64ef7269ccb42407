// The connection server: listens on one binding, serves every connection.
#ifndef KVX_SERVER_TCP_SERVER_H_
#define KVX_SERVER_TCP_SERVER_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/archive_journal.h"
#include "server/listener_guards.h"

namespace kvx {

class ArchiveJournal;
class Clock;
class EventLog;
class FileSystem;
class ServerObserver;
class WorkerProgress;
struct Metrics;
struct Settings;

// The TCP front of the service. Each connection has its own receive buffer
// and is answered on itself; connections share only the archive counter.
// Start, Stop and Active are called from the service thread (any one thread
// at a time); they must not be called from an observer hook. The
// constructor's arguments must outlive the server; `metrics` is counted by
// every connection.
class TCPServer {
 public:
  TCPServer(const Settings& settings, EventLog& events, FileSystem& files,
            Clock& clock, ServerObserver& observer, Metrics& metrics);
  TCPServer(const TCPServer&) = delete;
  TCPServer& operator=(const TCPServer&) = delete;
  // Stops the server.
  ~TCPServer();

  // The one binding: a dotted IPv4 address (empty: every IPv4 address) and
  // a port (0: the system picks one). Takes effect at the next Start.
  void SetBinding(std::string address, std::uint16_t port);

  // The allow-list, the connection limits, the receive timeout and TLS of
  // the listener; none until set. Set before Start, for the listener it
  // starts; set while active (a reload), for the connections accepted from
  // then on: open connections keep the guards they were accepted under.
  void SetGuards(ListenerGuards guards);

  // Does nothing while active or without a binding. Otherwise binds,
  // listens (backlog SOMAXCONN) and accepts; the receive buffers of all its
  // connections together are bounded by MaxReceiveBufferMB. Throws
  // KvxError(kBindFailureText) when the address and port are in use, and
  // KvxError("Kan de TCP server niet starten op <address> poort <port>:
  // <cause>") for any other failure, an address text that is not an IPv4
  // address included; the server stays inactive.
  void Start();

  // True while listening.
  bool Active() const;

  // Closes the listeners and every connection and waits until they are gone.
  // Idempotent.
  void Stop();

  // The ports listened on (one per listener); empty while inactive.
  std::vector<std::uint16_t> LocalPorts() const;

  // ArchiveSync through the archive journal in `options.directory`: opens
  // it, recovers the archive (with its entries) and starts its checkpoint
  // thread. Call once, before the first Start. Throws KvxError when the
  // journal cannot be used; the archive files are then synced per group as
  // without it.
  void EnableJournal(JournalOptions options);
  // The journal's figures; nothing without the journal. Thread-safe.
  std::optional<JournalFigures> JournalStats() const;
  // The archive journal once EnableJournal worked; null otherwise.
  ArchiveJournal* archive_journal();

  // The progress marks of the archive thread; thread-safe, lives as long as
  // the server.
  const WorkerProgress& ArchiveProgress() const;
  // The number the next archive file carries. Thread-safe.
  int FileCounter();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kvx

#endif  // KVX_SERVER_TCP_SERVER_H_

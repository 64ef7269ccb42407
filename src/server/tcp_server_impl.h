// The listener and the threads of the connection server behind TCPServer.
// Internal to the connection server: tcp_server.cpp only.
#ifndef KVX_SERVER_TCP_SERVER_IMPL_H_
#define KVX_SERVER_TCP_SERVER_IMPL_H_

#include <asio.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/settings.h"
#include "platform/mutex.h"
#include "server/completion_inbox.h"
#include "server/connection.h"
#include "server/connection_manager.h"
#include "server/connection_services.h"
#include "server/deadlines.h"
#include "server/message_archive.h"
#include "server/receive_budget.h"
#include "server/server_observer.h"
#include "server/tcp_server.h"
#include "server/warning_limiter.h"

namespace kvx {

// The listener and the threads that serve its connections. Start, Stop,
// Active, SetBinding and LocalPorts serialise on control_mutex_; the
// acceptor handlers run on accept_strand_, which also guards stopping_, the
// listeners and next_io_.
class TCPServer::Impl {
 public:
  Impl(const Settings& settings, EventLog& events, FileSystem& files,
       Clock& clock, ServerObserver& observer, Metrics& metrics)
      : settings_(settings),
        observer_(observer),
        events_(events),
        files_(files),
        clock_(clock),
        archive_(settings, files, clock, metrics),
        writer_(archive_),
        budget_(kDefaultReceiveBuffersMB * kMiB),
        deadlines_(clock),
        warnings_(clock),
        services_{settings,     events,    writer_,  observer,
                  connections_, metrics,   budget_,  clock,
                  deadlines_,   warnings_, exposure_},
        ios_(MakeContexts()),
        inboxes_(MakeInboxes(ios_)),
        accept_strand_(asio::make_strand(*ios_.front())) {
    deadlines_.RunThread();
  }
  // The deadlines post to the io_contexts: their thread ends first.
  ~Impl() { deadlines_.StopThread(); }

  void SetBinding(std::string address, std::uint16_t port)
      EXCLUDES(control_mutex_);
  void SetGuards(ListenerGuards guards) EXCLUDES(control_mutex_, guards_mutex_);
  void ApplyGuards() EXCLUDES(guards_mutex_);
  void Start() EXCLUDES(control_mutex_);
  void Stop() EXCLUDES(control_mutex_);
  bool Active() const { return active_; }
  std::vector<std::uint16_t> LocalPorts() const EXCLUDES(control_mutex_);
  const WorkerProgress& ArchiveProgress() const { return writer_.progress(); }
  int FileCounter() { return archive_.FileCounter(); }
  void EnableJournal(JournalOptions options);
  ArchiveJournal* archive_journal() { return journal_.get(); }
  std::optional<JournalFigures> JournalStats() const {
    if (!journal_) return std::nullopt;
    return journal_->Figures();
  }

 private:
  using tcp = asio::ip::tcp;
  // The address and port the configuration asked for.
  struct Binding {
    std::string address;
    std::uint16_t port = 0;
  };
  struct Listener {
    explicit Listener(asio::strand<asio::io_context::executor_type>& strand)
        : acceptor(strand), backoff(strand) {}
    tcp::acceptor acceptor;
    asio::steady_timer backoff;
  };
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

  static std::vector<std::unique_ptr<asio::io_context>> MakeContexts();
  static std::vector<std::unique_ptr<CompletionInbox>> MakeInboxes(
      const std::vector<std::unique_ptr<asio::io_context>>& ios);
  std::unique_ptr<Listener> Listen(const std::string& address_text,
                                   const tcp::endpoint& endpoint);
  void Accept(Listener& listener);
  void Accepted(Listener& listener, std::size_t io_index,
                const std::error_code& ec, ConnectionSocket socket);
  void Serve(ConnectionSocket socket, ConnectionClient client,
             CompletionInbox& inbox);
  void ReportListenException(const std::exception& e);
  void Run(asio::io_context& io);

  const Settings& settings_;
  ServerObserver& observer_;
  EventLog& events_;
  FileSystem& files_;
  Clock& clock_;
  MessageArchive archive_;
  // Set once before the listener starts; outlives the writer, which ends
  // first and hands it its last group.
  std::unique_ptr<ArchiveJournal> journal_;
  ArchiveWriter writer_;
  ConnectionManager connections_;
  ReceiveBudget budget_;
  Deadlines deadlines_;
  WarningLimiter warnings_;
  // Set by Start while no thread runs and no connection is open; then its
  // guards on accept_strand_ only (ApplyGuards).
  Exposure exposure_;
  ConnectionServices services_;

  // One per thread; connections are spread over them in turn.
  std::vector<std::unique_ptr<asio::io_context>> ios_;
  // One per context, after them: what they hold keeps a context running.
  std::vector<std::unique_ptr<CompletionInbox>> inboxes_;
  asio::strand<asio::io_context::executor_type> accept_strand_;
  // On accept_strand_:
  std::size_t next_io_ = 0;
  std::vector<std::unique_ptr<Listener>> listeners_;
  bool stopping_ = false;

  mutable Mutex control_mutex_;
  std::optional<Binding> binding_ GUARDED_BY(control_mutex_);
  // The latest guards set; a mutex of their own, which Stop never holds
  // while it waits for the threads.
  mutable Mutex guards_mutex_;
  std::shared_ptr<const ListenerGuards> guards_ GUARDED_BY(guards_mutex_) =
      std::make_shared<const ListenerGuards>();
  std::vector<std::uint16_t> ports_ GUARDED_BY(control_mutex_);
  // Keep every context running until Stop.
  std::vector<WorkGuard> work_ GUARDED_BY(control_mutex_);
  std::vector<std::thread> threads_ GUARDED_BY(control_mutex_);
  std::atomic<bool> active_{false};
};

}  // namespace kvx

#endif  // KVX_SERVER_TCP_SERVER_IMPL_H_

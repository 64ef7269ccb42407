#include "server/tcp_server.h"

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <utility>

#include "core/settings.h"
#include "platform/error.h"
#include "platform/socket_options.h"
#include "server/admission.h"
#include "server/connection.h"
#include "server/connection_opening.h"
#include "server/listen_socket.h"
#include "server/peer.h"
#include "server/server_texts.h"
#include "server/tcp_server_impl.h"

namespace kvx {
namespace {

// Two threads read, unpack and answer while the archive writer writes the
// files of earlier frames. Each thread runs an io_context of its own and
// each connection stays on one of them, so a read, its frame step and the
// reply run on one thread without waking another; one io_context shared by
// both threads costs several thread hand-offs per frame.
constexpr int kThreads = 2;
constexpr std::chrono::milliseconds kAcceptBackoff{100};

}  // namespace

std::vector<std::unique_ptr<CompletionInbox>> TCPServer::Impl::MakeInboxes(
    const std::vector<std::unique_ptr<asio::io_context>>& ios) {
  std::vector<std::unique_ptr<CompletionInbox>> inboxes;
  for (const auto& io : ios) {
    inboxes.push_back(std::make_unique<CompletionInbox>(*io));
  }
  return inboxes;
}

std::vector<std::unique_ptr<asio::io_context>> TCPServer::Impl::MakeContexts() {
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int i = 0; i < kThreads; ++i) {
    ios.push_back(std::make_unique<asio::io_context>(1));
  }
  return ios;
}

std::unique_ptr<TCPServer::Impl::Listener> TCPServer::Impl::Listen(
    const std::string& address_text, const tcp::endpoint& endpoint) {
  auto listener = std::make_unique<Listener>(accept_strand_);
  OpenListening(listener->acceptor, address_text, endpoint);
  return listener;
}

// The connection's socket runs on the next context in turn; one thread runs
// each context, so its handlers need no strand.
void TCPServer::Impl::Accept(Listener& listener) {
  const std::size_t io_index = next_io_;
  next_io_ = (next_io_ + 1) % ios_.size();
  listener.acceptor.async_accept(
      ios_[io_index]->get_executor(),
      [this, &listener, io_index](const std::error_code& ec,
                                  ConnectionSocket socket) {
        Accepted(listener, io_index, ec, std::move(socket));
      });
}

void TCPServer::Impl::Accepted(Listener& listener, std::size_t io_index,
                               const std::error_code& ec,
                               ConnectionSocket socket) {
  if (stopping_ || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors, for instance: the pending connection stays in the
    // backlog, so accepting again at once would only spin.
    ReportListenException(KvxError(SocketErrorMessage(ec)));
    listener.backoff.expires_after(kAcceptBackoff);
    listener.backoff.async_wait([this, &listener](const std::error_code& e) {
      if (!e && !stopping_) Accept(listener);
    });
    return;
  }
  PrepareAccepted(socket);
  // Refused before any byte is read or traced. Behind a balancer the
  // client's address is only known from its PROXY header: until then the
  // connection is the balancer's.
  std::error_code peer_ec;
  const tcp::endpoint peer = socket.remote_endpoint(peer_ec);
  ConnectionClient client{peer_ec ? "0.0.0.0:0" : PeerText(peer),
                          peer.address(), ConnectionSlot(), exposure_.guards};
  const ListenerGuards& guards = *client.guards;
  const bool admitted =
      settings_.FProxyProtocol
          ? AdmitProxyPeer(services_, guards, client.address, client.slot)
          : AdmitClient(services_, guards, client.address, client.slot);
  if (!admitted) {
    std::error_code ignored;
    socket.close(ignored);
    Accept(listener);
    return;
  }
  Serve(std::move(socket), std::move(client), *inboxes_[io_index]);
  Accept(listener);
}

// A connection that needs no opening stage serves frames at once.
void TCPServer::Impl::Serve(ConnectionSocket socket, ConnectionClient client,
                            CompletionInbox& inbox) {
  auto stream = std::make_unique<PlainClientStream>(std::move(socket));
  ConnectionCounts counts(services_.metrics, services_.clock);
  if (settings_.FProxyProtocol || client.guards->tls) {
    auto opening = std::make_shared<ConnectionOpening>(
        std::move(stream), std::move(client), std::move(counts), services_,
        inbox);
    connections_.Add(opening);
    opening->Start();
    return;
  }
  auto connection =
      std::make_shared<Connection>(std::move(stream), std::move(client),
                                   std::move(counts), services_, inbox);
  connections_.Add(connection);
  connection->Start(true);
}

void TCPServer::Impl::ReportListenException(const std::exception& e) {
  try {
    observer_.ListenException(e);
  } catch (...) {
    // The listener goes on whatever its observer does.
  }
}

void TCPServer::Impl::Run(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (...) {
      // Every handler catches its own failures; should one escape anyway,
      // the thread keeps serving.
    }
  }
}

void TCPServer::Impl::SetBinding(std::string address, std::uint16_t port) {
  MutexLock lock(control_mutex_);
  binding_ = Binding{std::move(address), port};
}

void TCPServer::Impl::SetGuards(ListenerGuards guards) {
  auto latest = std::make_shared<const ListenerGuards>(std::move(guards));
  {
    MutexLock lock(guards_mutex_);
    guards_ = std::move(latest);
  }
  MutexLock lock(control_mutex_);
  if (active_) asio::post(accept_strand_, [this] { ApplyGuards(); });
}

// On accept_strand_, or at Start before any thread runs: the latest guards
// for the connections accepted from now on.
void TCPServer::Impl::ApplyGuards() {
  std::shared_ptr<const ListenerGuards> latest;
  {
    MutexLock lock(guards_mutex_);
    latest = guards_;
  }
  exposure_.guards = latest;
  exposure_.limits->SetLimits(latest->max_connections,
                              latest->max_connections_per_client);
}

void TCPServer::Impl::Start() {
  MutexLock lock(control_mutex_);
  if (active_) return;
  RaiseOpenFileLimit();
  // Only the listener the configuration asked for, never one on a port
  // the system picks for every address.
  if (!binding_) return;
  budget_.SetLimit(ReceiveBuffersLimit(settings_));
  std::vector<std::unique_ptr<Listener>> listeners;
  listeners.push_back(Listen(
      binding_->address, ListenEndpoint(binding_->address, binding_->port)));
  ports_.clear();
  for (const auto& l : listeners) {
    std::error_code ec;
    ports_.push_back(l->acceptor.local_endpoint(ec).port());
  }
  // No thread runs yet: the acceptor strand's state and the connections'
  // guards are set here directly.
  exposure_.limits = std::make_unique<ConnectionLimits>(0, 0);
  ApplyGuards();
  listeners_ = std::move(listeners);
  stopping_ = false;
  connections_.Reopen();
  for (auto& io : ios_) {
    io->restart();
    work_.emplace_back(io->get_executor());
  }
  for (const auto& l : listeners_) {
    asio::post(accept_strand_, [this, &l = *l] { Accept(l); });
  }
  for (auto& io : ios_) {
    threads_.emplace_back([this, &io = *io] { Run(io); });
  }
  active_ = true;
}

void TCPServer::Impl::Stop() {
  MutexLock lock(control_mutex_);
  if (threads_.empty()) return;
  asio::post(accept_strand_, [this] {
    stopping_ = true;
    for (const auto& l : listeners_) {
      std::error_code ignored;
      l->acceptor.close(ignored);
      l->backoff.cancel();
    }
    connections_.CloseAll();
  });
  // No connection is made after the post above has run: each context ends
  // once its connections have closed.
  work_.clear();
  for (auto& t : threads_) t.join();
  threads_.clear();
  listeners_.clear();
  ports_.clear();
  active_ = false;
}

void TCPServer::Impl::EnableJournal(JournalOptions options) {
  auto journal = std::make_unique<ArchiveJournal>(archive_, files_, clock_,
                                                  events_, std::move(options),
                                                  settings_.FOutputDirectory);
  journal->Start();
  journal_ = std::move(journal);
  writer_.UseJournal(journal_.get());
}

std::vector<std::uint16_t> TCPServer::Impl::LocalPorts() const {
  MutexLock lock(control_mutex_);
  return ports_;
}

TCPServer::TCPServer(const Settings& settings, EventLog& events,
                     FileSystem& files, Clock& clock, ServerObserver& observer,
                     Metrics& metrics)
    : impl_(std::make_unique<Impl>(settings, events, files, clock, observer,
                                   metrics)) {}

TCPServer::~TCPServer() { Stop(); }

void TCPServer::SetBinding(std::string address, std::uint16_t port) {
  impl_->SetBinding(std::move(address), port);
}

void TCPServer::SetGuards(ListenerGuards guards) {
  impl_->SetGuards(std::move(guards));
}

void TCPServer::Start() { impl_->Start(); }

bool TCPServer::Active() const { return impl_->Active(); }

void TCPServer::Stop() { impl_->Stop(); }

std::vector<std::uint16_t> TCPServer::LocalPorts() const {
  return impl_->LocalPorts();
}

const WorkerProgress& TCPServer::ArchiveProgress() const {
  return impl_->ArchiveProgress();
}

int TCPServer::FileCounter() { return impl_->FileCounter(); }

void TCPServer::EnableJournal(JournalOptions options) {
  impl_->EnableJournal(std::move(options));
}

std::optional<JournalFigures> TCPServer::JournalStats() const {
  return impl_->JournalStats();
}

ArchiveJournal* TCPServer::archive_journal() {
  return impl_->archive_journal();
}

}  // namespace kvx

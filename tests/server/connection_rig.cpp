/*
 * Runs connections of the server in-process for tests and the fuzzer. Each connection serves one
 * end of a non-blocking Unix socket pair while a RigPeer holds the other, over in-memory files, a
 * fake clock and a recording event sink. Handlers run only inside Pump, Advance and Send, so the
 * test decides when reads, deadlines and archive completions happen. DriveConnection decodes fuzz
 * input with ReadDrive and predicts the replies with the frame-step planner. It then feeds the
 * segments one at a time, checking replies, raw archive files and the receive budget after each,
 * and closing entries at the end.
 */
#include "server/connection_rig.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "core/frame.h"
#include "platform/error.h"
#include "server/frame_step.h"
#include "server/proxy_header.h"
#include "server/server_settings.h"

namespace kvx {

// MSG_NOSIGNAL makes writing to a closed end an error instead of SIGPIPE; a full socket or any
// error counts as 0 bytes, and Send then pumps and tries again.
std::size_t RigPeer::WriteSome(std::string_view bytes) {
  const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Drains until the socket would block; a read of 0 or an error other than EAGAIN and EINTR marks
// the end, and EINTR retries the read.
void RigPeer::ReadAvailable() {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      received_.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) ended_ = true;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void RigPeer::ShutdownSend() { ::shutdown(fd_.get(), SHUT_WR); }

namespace {

Settings RigSettings(const RigOptions& options) {
  Settings s = TemplateSettings(options.output_directory);
  if (!options.archive_decoded) s.FOutputToFile = "False";
  s.FProxyProtocol = options.proxy_protocol;
  return s;
}

}  // namespace

// Members are built in declaration order, not list order; archive_ and services_ use only members
// declared before them, so reordering the class's fields could hand them unbuilt objects.
ConnectionRig::ConnectionRig(const RigOptions& options)
    : settings(RigSettings(options)),
      budget(options.budget_bytes),
      archive_(settings, files, clock, metrics),
      writer_(archive_),
      warnings_(clock),
      services_{settings, events, writer_,    observer_, manager_, metrics,
                budget,   clock,  deadlines_, warnings_, exposure_} {
  files.AddDirectory(options.output_directory);
  // Connections made later share this guard set through exposure_.guards, so the timeout has to be
  // set here, before any Connect.
  ListenerGuards guards = options.guards;
  guards.receive_timeout_seconds = options.receive_timeout_seconds;
  exposure_.guards = std::make_shared<const ListenerGuards>(std::move(guards));
}

// Closes and pumps while io_, inbox_ and the fakes still exist; the members are destroyed only
// afterwards.
ConnectionRig::~ConnectionRig() { CloseAll(); }

RigPeer& ConnectionRig::Connect(std::string peer_id) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0,
                   fds) != 0) {
    throw std::runtime_error("socketpair: " + SystemErrorText(errno));
  }
  ConnectionSocket socket(io_.get_executor());
  socket.assign(asio::ip::tcp::v4(), fds[0]);
  auto stream = std::make_unique<PlainClientStream>(std::move(socket));
  ConnectionClient client{std::move(peer_id), asio::ip::address(),
                          ConnectionSlot(), exposure_.guards};
  ConnectionCounts counts(metrics, clock);
  // With the PROXY protocol a ConnectionOpening reads the header first; otherwise the Connection
  // starts serving at once.
  if (settings.FProxyProtocol) {
    auto opening = std::make_shared<ConnectionOpening>(
        std::move(stream), std::move(client), std::move(counts), services_,
        inbox_);
    manager_.Add(opening);
    opening->Start();
  } else {
    auto connection =
        std::make_shared<Connection>(std::move(stream), std::move(client),
                                     std::move(counts), services_, inbox_);
    manager_.Add(connection);
    connection->Start(true);
  }
  // fds[1] becomes the client's end; peers_ holds pointers, so the returned reference survives
  // later Connects that grow the vector.
  peers_.push_back(std::make_unique<RigPeer>(UniqueFd(fds[1])));
  return *peers_.back();
}

void ConnectionRig::Pump() {
  // A frame step handed to the archive thread comes back through the inbox;
  // wait for it rather than stop while it is on its way.
  for (;;) {
    // poll leaves io_ stopped once it runs out of handlers, so it is restarted each round; the
    // loop ends only when a round ran nothing and the archive queue is empty.
    io_.restart();
    if (io_.poll() == 0 && metrics.archive_queue.Value() == 0) return;
  }
}

// The clock moves first so that Tick finds the newly due deadlines; the handlers their actions
// post run in the Pump.
void ConnectionRig::Advance(std::uint32_t ms) {
  clock.Advance(ms);
  deadlines_.Tick();
  Pump();
}

bool ConnectionRig::Send(RigPeer& peer, std::string_view bytes) {
  while (!bytes.empty()) {
    // Reading after each pump drains replies while the rest is sent; false comes back only when
    // the end is seen with bytes still unsent.
    bytes.remove_prefix(peer.WriteSome(bytes));
    Pump();
    peer.ReadAvailable();
    if (peer.ended()) return bytes.empty();
  }
  return true;
}

void ConnectionRig::CloseAll() {
  manager_.CloseAll();
  Pump();
}

namespace {

struct Drive {
  bool proxy = false;
  bool failing_archive = false;
  std::vector<std::string> segments;
  std::vector<std::uint32_t> clock_steps;  // before each segment, in ms
};

// At most this many bytes in one stream, so that a run stays quick.
constexpr std::size_t kMaxStream = 2 * 1024 * 1024;
// Half of kMaxStream, so a stream can outgrow the budget and the budget rule gets exercised.
constexpr std::size_t kRigBudget = 1024 * 1024;

// Example: bytes 01 02 'a' 'b' 'c' C3 81 'z' give proxy on, then segment "abc" with step 0, then
// 2048 bytes of 'z' with step 3000. Bits 1 and 2 of the first byte are read by DriveConnection.
Drive ReadDrive(std::string_view input) {
  Drive d;
  if (input.empty()) return d;
  const auto config = static_cast<unsigned char>(input.front());
  d.proxy = config & 1;
  d.failing_archive = config & 8;
  input.remove_prefix(1);
  std::size_t total = 0;
  std::uint32_t step = 0;
  // total is checked before each command, so the last segment may pass kMaxStream by under 64 KiB.
  while (!input.empty() && total < kMaxStream) {
    const auto c = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    if (c >= 0xC0) {
      step += (c & 0x3F) * 1000u;
      continue;
    }
    std::string segment;
    if (c < 0x80) {
      segment = std::string(input.substr(0, c + 1u));
      input.remove_prefix(segment.size());
    } else if (!input.empty()) {
      segment.assign(((c & 0x3Fu) + 1) * 1024, input.front());
      input.remove_prefix(1);
    }
    // An empty segment arises only at the end of input; pending clock seconds are then dropped, as
    // are any after the last segment.
    if (segment.empty()) continue;
    total += segment.size();
    d.segments.push_back(std::move(segment));
    d.clock_steps.push_back(std::exchange(step, 0));
  }
  return d;
}

// The replies the frame steps give to `stream`, in order, with a working
// archive.
std::vector<std::string> ExpectedReplies(std::string_view stream,
                                         const Settings& settings) {
  std::vector<std::string> replies;
  std::string buffer(stream);
  // Plans against the whole stream at once, though the connection receives it in segments; each
  // plan's taken bytes are dropped before the next frame.
  while (FrameEnd(buffer) != 0) {
    FramePlan plan = PlanFrameStep(buffer, settings);
    replies.push_back(plan.reply);
    buffer.erase(0, plan.taken);
  }
  return replies;
}

// Matches `part` anywhere in a recorded text, not only at its start.
bool EntryStarting(const RecordingEventSink& sink, std::string_view part) {
  for (const auto& t : sink.Texts()) {
    if (t.find(part) != std::string::npos) return true;
  }
  return false;
}

std::size_t RawFiles(const MemFileSystem& files) {
  std::size_t n = 0;
  for (const auto& [path, content] : files.Files()) {
    // Only raw archive files carry this prefix; decoded files are not counted.
    n += path.find("/TCP_COMx_") != std::string::npos;
  }
  return n;
}

// The number of whole replies at the front of `received` that match
// `want`; sets `bad` when a reply differs.
std::size_t MatchedReplies(const std::string& received,
                           const std::vector<std::string>& want, bool& bad) {
  // Example: with want {"AB", "CD"}, received "ABC" gives 1, since a partial second reply is not
  // counted; "ABX" sets bad, and so does "ABCDE", for bytes after the last reply.
  std::size_t at = 0;
  std::size_t n = 0;
  for (; n < want.size() && at < received.size(); ++n) {
    const std::string_view got =
        std::string_view(received).substr(at, want[n].size());
    if (got != std::string_view(want[n]).substr(0, got.size())) {
      bad = true;
      return n;
    }
    if (got.size() < want[n].size()) break;
    at += got.size();
  }
  if (at < received.size() && n == want.size()) bad = true;  // one too many
  return n;
}

}  // namespace

std::string DriveConnection(std::string_view input) {
  const Drive drive = ReadDrive(input);
  RigOptions options;
  options.proxy_protocol = drive.proxy;
  // Bits 1 and 2 come straight from the first input byte: a 30-second ReceiveTimeout, and decoded
  // archiving off.
  options.receive_timeout_seconds =
      !input.empty() && (static_cast<unsigned char>(input.front()) & 2) ? 30
                                                                        : 0;
  options.archive_decoded =
      input.empty() || !(static_cast<unsigned char>(input.front()) & 4);
  options.budget_bytes = kRigBudget;
  ConnectionRig rig(options);
  // Every write under /XML, the rig's default directory, fails, so no frame may be answered.
  if (drive.failing_archive) rig.files.FailWritesUnder("/XML");
  std::string stream;
  for (const auto& s : drive.segments) stream += s;

  // What the connection must answer: with a PROXY header, the frames after
  // a whole header; nothing after a bad or unfinished one.
  std::string_view frames = stream;
  bool header_bad = false;
  if (drive.proxy) {
    const ProxyHeader header = ParseProxyHeader(stream);
    header_bad = header.parse == ProxyHeader::Parse::kBad;
    frames = header.parse == ProxyHeader::Parse::kDone
                 ? frames.substr(header.length)
                 : std::string_view();
  }
  std::vector<std::string> want = ExpectedReplies(frames, rig.settings);
  // With want empty, any received byte makes MatchedReplies set bad.
  if (drive.failing_archive) want.clear();

  RigPeer& peer = rig.Connect();
  // Lets the connection start reading before the first segment arrives.
  rig.Pump();
  for (std::size_t i = 0; i < drive.segments.size() && !peer.ended(); ++i) {
    rig.Advance(drive.clock_steps[i]);
    rig.Send(peer, drive.segments[i]);
    rig.Pump();
    peer.ReadAvailable();
    // The budget must hold after every segment, not only at the end.
    if (rig.budget.Used() > rig.budget.Limit()) {
      return "receive budget passed";
    }
    bool bad = false;
    const std::size_t answered = MatchedReplies(peer.received(), want, bad);
    if (bad) return "a reply that is not the frame step's";
    // The raw files must number at least the replies received: a reply may only follow its frame's
    // raw file.
    if (RawFiles(rig.files) < answered) {
      return "a reply before its frame's archive file";
    }
  }
  rig.Pump();
  peer.ReadAvailable();
  bool bad = false;
  const std::size_t answered = MatchedReplies(peer.received(), want, bad);
  if (bad) return "a reply that is not the frame step's";
  if (peer.ended()) {
    // Closed: only for a reason with an entry of its own (a bad PROXY
    // header, one not whole by its deadline on the rig's clock, a buffer
    // over its limit or the budget, ReceiveTimeout).
    const bool explained =
        (header_bad && EntryStarting(rig.sink, "PROXY kop van ")) ||
        (drive.proxy && EntryStarting(rig.sink, " seconden ontvangen; ")) ||
        EntryStarting(rig.sink, "Ontvangstbuffer") ||
        EntryStarting(rig.sink, "(ReceiveTimeout)");
    if (!explained) {
      std::string broken = "closed without a reason; entries:";
      for (const auto& t : rig.sink.Texts()) broken += "\n  " + t;
      return broken;
    }
  } else if (answered != want.size()) {
    return "a frame without its reply";
  }
  rig.CloseAll();
  if (rig.budget.Used() != 0) return "receive budget not given back";
  // An empty string means every rule held.
  return {};
}

}  // namespace kvx

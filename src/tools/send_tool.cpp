/*
 * Implements kvx-send. ParseSendArguments reads the options and the message file names, and
 * ComposeMessage builds the one message that the options describe. SendMessages sends each message
 * framed over one TCP connection, with TLS if asked. After each send, ReadReply gathers bytes into
 * a shared buffer until ScanReply recognises a whole reply, which is cut off the buffer before the
 * next message goes out. Any NAK makes the exit status kExitRefused, and any reply that is not INF
 * or ACK ends the run with kExitFailed.
 */
#include "tools/send_tool.h"

#include <ostream>

#include "core/codepage.h"
#include "core/frame.h"
#include "core/message_texts.h"
#include "platform/error.h"
#include "platform/tcp_client.h"
#include "tools/arguments.h"
#include "tools/text_output.h"

namespace kvx {

const char kSendHelp[] =
    R"(Usage: kvx-send [OPTION]... [FILE]...
Sends messages to a Kavero TCP gateway and prints its replies.

Each FILE holds one message, sent as it is; "-" is standard input. The
options --type, --tag, --from, --to and --body compose one more message,
sent first:
  <MSG tag="TAG" type="TYPE"><Verzender>FROM</Verzender><Ontvanger>TO</Ontvanger>BODY</MSG>
With neither files nor those options the message is read from standard
input. All messages go in order over one connection, each framed as the
gateway frames its replies; each reply is read before the next message is
sent.

  -H, --host ADDRESS     gateway address (default 127.0.0.1); a name is
                         looked up with the system resolver
  -p, --port PORT        gateway port (default 9200)
      --type TYPE        type of the composed message (default COM)
      --tag TAG          its tag (without one the gateway answers NAK)
      --from SENDER      its <Verzender> element
      --to RECEIVER      its <Ontvanger> element
      --body TEXT        text after the two elements
  -t, --timeout SECONDS  limit for connecting and for each reply (default 5)
  -x, --hex              print the reply bytes in hexadecimal, not the text
      --tls              speak TLS (1.2 or 1.3); the gateway's certificate
                         must be valid for the address or name of --host
      --ca FILE          PEM CA to verify the gateway by (default: the
                         system's trusted CAs)
      --cert FILE        PEM certificate (chain) to present to the gateway
      --key FILE         PEM private key of --cert (unencrypted)
  -h, --help             print this text and end

Exit status: 0 when every reply is INF or ACK; 2 when the gateway refused a
message (NAK); 1 when the connection failed, a reply did not come in time or
was not a reply of the gateway; 64 for a command-line error.
)";

namespace {

// The limit on buffered bytes of one unfinished reply, 16 MiB, so a peer that sends SOH and never
// EOT cannot grow the buffer without end.
constexpr std::size_t kMaxReply = 16 * 1024 * 1024;

// ComposeMessage puts the tag and the type inside double-quoted attributes, so a quote in them is
// refused as a usage error; sender, receiver and body are not checked.
std::string NoQuote(std::string value, const std::string& option) {
  if (value.find('"') != std::string::npos) {
    throw UsageError("option " + option +
                     ": a double quote would end the "
                     "attribute: " +
                     value);
  }
  return value;
}

// One option of kvx-send about the connection: false when `name` is none.
bool TakeConnectionOption(ArgumentReader& reader, const std::string& name,
                          SendOptions& o) {
  if (name == "-h" || name == "--help") {
    reader.NoValue(name);
    o.help = true;
  } else if (name == "-H" || name == "--host") {
    o.host = reader.Value(name);
    // An empty host is refused while parsing, before any connection is tried.
    if (o.host.empty()) throw UsageError("option " + name + " is empty");
  } else if (name == "-p" || name == "--port") {
    o.port = ParsePort(reader.Value(name), name);
  } else if (name == "-t" || name == "--timeout") {
    o.timeout = ParseSeconds(reader.Value(name), name);
  } else if (name == "-x" || name == "--hex") {
    reader.NoValue(name);
    o.hex = true;
  } else if (name == "--tls") {
    reader.NoValue(name);
    o.tls = true;
  } else if (name == "--ca") {
    o.ca = reader.Value(name);
  } else if (name == "--cert") {
    o.cert = reader.Value(name);
  } else if (name == "--key") {
    o.key = reader.Value(name);
  } else {
    return false;
  }
  return true;
}

// One option of the message it composes: false when `name` is none.
bool TakeMessageOption(ArgumentReader& reader, const std::string& name,
                       SendOptions& o) {
  if (name == "--type") {
    // Each composed value is converted from UTF-8 to Windows-1252 here, before the quote check;
    // file messages are sent as they are.
    o.type = NoQuote(Utf8ToCp1252(reader.Value(name)), name);
  } else if (name == "--tag") {
    o.tag = NoQuote(Utf8ToCp1252(reader.Value(name)), name);
  } else if (name == "--from") {
    o.sender = Utf8ToCp1252(reader.Value(name));
  } else if (name == "--to") {
    o.receiver = Utf8ToCp1252(reader.Value(name));
  } else if (name == "--body") {
    o.body = Utf8ToCp1252(reader.Value(name));
  } else {
    return false;
  }
  return true;
}

}  // namespace

SendOptions ParseSendArguments(const std::vector<std::string>& args) {
  SendOptions o;
  ArgumentReader reader(args);
  std::string name;
  while (!reader.Done()) {
    if (!reader.Next(name)) {
      // Arguments that are not options are message file names, kept in order; "-" is kept as given
      // and stands for standard input.
      o.files.push_back(name);
      continue;
    }
    if (name.empty()) continue;
    // Connection options are tried first, then message options; only a name that neither one takes
    // is an error.
    if (!TakeConnectionOption(reader, name, o) &&
        !TakeMessageOption(reader, name, o)) {
      throw UsageError("unknown option: " + name);
    }
  }
  // Checked after the loop, so --tls may come before or after --ca, --cert and --key.
  if (!o.tls && !(o.ca.empty() && o.cert.empty() && o.key.empty())) {
    throw UsageError("options --ca, --cert and --key need --tls");
  }
  // Giving only one of the two is an error; both or neither pass.
  if (o.cert.empty() != o.key.empty()) {
    throw UsageError("options --cert and --key go together");
  }
  return o;
}

bool ComposesMessage(const SendOptions& o) {
  // Any one of the five options makes a composed message, even --body on its own.
  return o.type || o.tag || o.sender || o.receiver || o.body;
}

// For example, --tag 7 --from A without --type gives <MSG tag="7"
// type="COM"><Verzender>A</Verzender></MSG>; without --tag the attribute is left out.
std::string ComposeMessage(const SendOptions& o) {
  std::string m = "<MSG";
  if (o.tag) m += " tag=\"" + *o.tag + "\"";
  m += " type=\"" + o.type.value_or("COM") + "\">";
  if (o.sender) m += "<Verzender>" + *o.sender + "</Verzender>";
  if (o.receiver) m += "<Ontvanger>" + *o.receiver + "</Ontvanger>";
  return m + o.body.value_or("") + "</MSG>";
}

// The size of the result is how many leading bytes of `received` the reply takes. An empty buffer,
// or an SOH with no EOT yet, returns the default Reply, on which ReadReply reads more bytes.
Reply ScanReply(std::string_view received) {
  Reply r;
  if (received.empty()) return r;
  // A single NAK byte is a whole reply; any bytes after it stay in the buffer.
  if (received[0] == NAK) {
    r.kind = Reply::Kind::kNak;
    r.size = 1;
    return r;
  }
  // Any other first byte makes the whole buffer one unexpected reply, so all of it is consumed and
  // reported.
  if (received[0] != SOH) {
    r.kind = Reply::Kind::kUnexpected;
    r.size = received.size();
    return r;
  }
  // The frame ends at the first EOT; if UnpackFirstFrame does not accept it, it counts as
  // unexpected, but its bytes up to and including EOT are still consumed.
  std::size_t eot = received.find(EOT);
  if (eot == std::string_view::npos) return r;
  r.size = eot + 1;
  UnpackedFrame frame = UnpackFirstFrame(received.substr(0, r.size));
  if (frame.found != UnpackedFrame::Found::kFrame) {
    r.kind = Reply::Kind::kUnexpected;
    return r;
  }
  r.kind = Reply::Kind::kFrame;
  r.message = std::move(frame.message);
  return r;
}

namespace {

// Reads one reply; throws KvxError on a failure or timeout.
Reply ReadReply(TcpClient& client, std::string& received,
                std::chrono::milliseconds timeout, std::size_t number) {
  // One deadline covers the whole reply however many reads it takes, so a slow trickle of bytes
  // still times out after `timeout`.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::string which = "reply to message " + std::to_string(number);
  for (;;) {
    Reply reply = ScanReply(received);
    if (reply.kind != Reply::Kind::kIncomplete) return reply;
    // Checked only after ScanReply found no end, so a complete reply larger than kMaxReply is
    // still returned.
    if (received.size() > kMaxReply) {
      throw KvxError(which + " from " + client.peer() + " has no end");
    }
    // ReadSome appends to `received`; after new data the loop scans the buffer again from its
    // start.
    switch (client.ReadSome(received, deadline)) {
      case TcpClient::Read::kData:
        break;
      case TcpClient::Read::kClosed:
        throw KvxError(client.peer() + " closed the connection before the " +
                       which);
      case TcpClient::Read::kTimedOut:
        throw KvxError("no " + which + " from " + client.peer() + " within " +
                       std::to_string(timeout.count()) + " ms");
    }
  }
}

}  // namespace

int SendMessages(const SendOptions& options,
                 const std::vector<std::string>& messages, std::ostream& out,
                 std::ostream& err) {
  // Stays kExitAnswered unless a NAK sets kExitRefused; a NAK does not stop the messages that
  // follow.
  int status = kExitAnswered;
  try {
    TcpClient client;
    const auto connect_deadline =
        std::chrono::steady_clock::now() + options.timeout;
    client.Connect(options.host, options.port, connect_deadline);
    if (options.tls) {
      client.StartTls({options.ca, options.cert, options.key},
                      connect_deadline);
    }
    std::string received;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // Each message gets a fresh deadline for sending, and ReadReply sets another for its reply.
      client.SendAll(BuildFrame(messages[i]),
                     std::chrono::steady_clock::now() + options.timeout);
      Reply reply = ReadReply(client, received, options.timeout, i + 1);
      // raw keeps the reply's bytes for hex output and error text before they are cut from the
      // buffer; bytes past the reply stay for the next one.
      const std::string raw = received.substr(0, reply.size);
      received.erase(0, reply.size);
      // With --hex every reply is printed, including NAK and unexpected ones; without it only
      // frame replies are printed, converted to UTF-8, with a newline added when missing.
      if (options.hex) {
        out << HexBytes(raw) << '\n';
      } else if (reply.kind == Reply::Kind::kFrame) {
        out << Cp1252ToUtf8(reply.message);
        if (!reply.message.ends_with('\n')) out << '\n';
      }
      out.flush();
      if (reply.kind == Reply::Kind::kNak) {
        err << "kvx-send: message " << i + 1 << " refused (NAK)\n";
        status = kExitRefused;
        continue;
      }
      // A NAK has already gone on to the next message; an unexpected reply gets an empty type and
      // so fails the check below.
      const std::string type = reply.kind == Reply::Kind::kFrame
                                   ? ExtractMsgType(reply.message)
                                   : std::string();
      // Any other reply ends the whole run at once with kExitFailed, and later messages are left
      // unsent.
      if (type != "INF" && type != "ACK") {
        err << "kvx-send: the reply to message " << i + 1
            << " is not an INF or ACK reply: " << HexBytes(raw) << '\n';
        return kExitFailed;
      }
    }
  } catch (const std::exception& e) {
    // Connection failures, timeouts and overlong replies all end here with kExitFailed; the
    // exception text is converted from Windows-1252 to UTF-8 for output.
    err << "kvx-send: " << Cp1252ToUtf8(e.what()) << '\n';
    return kExitFailed;
  }
  return status;
}

}  // namespace kvx

/*
 * Turns a frame's journal record into the stream message the forwarder publishes, and checks the
 * feed's settings text: the server URLs and the subject prefix. SubjectChar serves both subject
 * tokens and host names. ValidServerUrl strips the scheme and the user part before ValidHostPort
 * checks the rest. MessageOf combines SubjectOf, MessageIdOf, HeaderValue and IsoUtcMilliseconds,
 * which depend only on their arguments, so a record yields the same message each time it is built.
 */
#include "stream/stream_message.h"

#include <ctime>

#include "core/line_list.h"

namespace kvx {
namespace {

bool SubjectChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool AllDigits(std::string_view text) {
  // At most five digits keeps std::stol from overflowing; the range check after it still rejects
  // values such as "0" or "65536".
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host:port" after the scheme and the optional user part.
bool ValidHostPort(std::string_view rest) {
  // The last colon splits host from port, so "[::1]:4222" gives host "[::1]" and port "4222"; a
  // colon at position 0 would leave an empty host.
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view host = rest.substr(0, colon);
  const std::string_view port = rest.substr(colon + 1);
  if (!AllDigits(port)) return false;
  const long number = std::stol(std::string(port));
  if (number < 1 || number > 65535) return false;
  // A bracketed host is checked only for its brackets and at least one character between them;
  // other hosts may hold subject characters and dots.
  if (host.front() == '[') return host.size() > 2 && host.back() == ']';
  for (const char c : host) {
    if (!SubjectChar(c) && c != '.') return false;
  }
  return true;
}

bool ValidServerUrl(std::string_view url) {
  std::string_view rest;
  if (url.starts_with("nats://")) {
    rest = url.substr(7);
  } else if (url.starts_with("tls://")) {
    rest = url.substr(6);
  } else {
    return false;
  }
  const std::size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest = rest.substr(at + 1);
  return ValidHostPort(rest);
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

StreamServerList ParseStreamServers(std::string_view text) {
  StreamServerList list;
  constexpr std::string_view kSeparators = " \t\r\n,";
  std::size_t at = text.find_first_not_of(kSeparators);
  while (at != std::string_view::npos) {
    std::size_t end = text.find_first_of(kSeparators, at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view url = text.substr(at, end - at);
    // One bad URL voids the whole list: urls is cleared, so callers get either every URL or an
    // error.
    if (!ValidServerUrl(url)) {
      list.urls.clear();
      list.error = "\"" + std::string(url) +
                   "\" is not a nats://host:port or tls://host:port URL";
      return list;
    }
    list.urls.emplace_back(url);
    at = text.find_first_not_of(kSeparators, end);
  }
  if (list.urls.empty()) list.error = "names no server";
  return list;
}

bool ValidSubjectPrefix(std::string_view prefix) {
  if (prefix.empty() || prefix.front() == '.' || prefix.back() == '.') {
    return false;
  }
  // Starting from '.' makes any empty token, as in "a..b", fail the doubled-dot check.
  char before = '.';
  for (const char c : prefix) {
    if (c == '.' && before == '.') return false;
    if (c != '.' && !SubjectChar(c)) return false;
    before = c;
  }
  return true;
}

std::string SubjectOf(std::string_view prefix, std::string_view reply,
                      std::string_view type) {
  std::string subject(prefix);
  subject += '.';
  // NAK wins over the type: with prefix "kavero", reply "NAK" gives "kavero.NAK" whatever the
  // type, and any other reply with type "A/B" gives "kavero.A_B".
  if (reply == "NAK") return subject + "NAK";
  if (type.empty()) return subject + "_";
  for (const char c : type) subject += SubjectChar(c) ? c : '_';
  return subject;
}

std::string HeaderValue(std::string_view text) {
  std::string value(text);
  for (char& c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = ' ';
  }
  return value;
}

// Built only from the gateway and record fields, so every resend of a record carries the same id:
// gateway "gw", sequence 42 and time 1000 give "gw-42-1000".
std::string MessageIdOf(std::string_view gateway, const JournalRecord& record) {
  return HeaderValue(gateway) + "-" + std::to_string(record.sequence) + "-" +
         std::to_string(record.unix_ms);
}

std::string IsoUtcMilliseconds(std::int64_t unix_ms) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  // Division truncates toward zero, so a negative time borrows a second: -1 ms gives seconds -1
  // and millis 999, printed as 1969-12-31T23:59:59.999Z.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  const std::size_t n =
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03dZ", static_cast<int>(millis));
  return std::string(text, n) + tail;
}

StreamMessage MessageOf(const JournalRecord& record, std::string_view prefix,
                        std::string_view gateway) {
  const ArchiveRequest& request = record.request;
  StreamMessage message;
  message.subject = SubjectOf(prefix, request.reply, request.type);
  message.id = MessageIdOf(gateway, record);
  // A NAK frame carries its raw bytes with a CRLF appended; any other frame carries the text of
  // its decoded line list.
  message.payload = request.reply == "NAK" ? request.raw + "\r\n"
                                           : LineListText(request.decoded);
  auto& h = message.headers;
  h.emplace_back("Nats-Msg-Id", message.id);
  h.emplace_back("Kvx-Gateway", HeaderValue(gateway));
  h.emplace_back("Kvx-Peer", HeaderValue(request.peer));
  h.emplace_back("Kvx-Type", HeaderValue(request.type));
  h.emplace_back("Kvx-Tag", HeaderValue(request.tag));
  h.emplace_back("Kvx-Reply", HeaderValue(request.reply));
  h.emplace_back("Kvx-Received", IsoUtcMilliseconds(record.unix_ms));
  h.emplace_back("Kvx-Raw-File", HeaderValue(BaseName(record.names.raw)));
  if (!record.names.decoded.empty()) {
    h.emplace_back("Kvx-File", HeaderValue(BaseName(record.names.decoded)));
  }
  return message;
}

}  // namespace kvx

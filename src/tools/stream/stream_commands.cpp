// The commands of kvx-stream: create, info and tail.
#include <nats/nats.h>
#include <time.h>

#include <cstdio>
#include <ostream>
#include <thread>

#include "tools/stream/stream_tool.h"
#include "tools/text_output.h"

namespace kvx {
namespace {

constexpr std::int64_t kNanosPerSecond = 1000000000;

// "2026-12-13T12:00:00.123Z" of nanoseconds since 1970 (UTC).
std::string UtcTime(std::int64_t nanos) {
  // Whole seconds go to gmtime_r, and the remainder divided by a million gives milliseconds. For
  // example, 1500000000 ns prints second 01 and ".500".
  const time_t seconds = static_cast<time_t>(nanos / kNanosPerSecond);
  tm utc{};
  gmtime_r(&seconds, &utc);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour,
                utc.tm_min, utc.tm_sec,
                static_cast<int>(nanos % kNanosPerSecond / 1000000));
  return text;
}

// A header value on one terminal line: control bytes as "\xNN".
std::string HeaderText(std::string_view value) {
  std::string out;
  // Bytes below 0x20 and DEL become \xNN, so a tab prints as \x09. The hex buffer holds those four
  // characters plus the terminator, and bytes of 0x80 and up pass unchanged.
  for (unsigned char c : value) {
    if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Limit(std::int64_t value, const char* unit) {
  // Values of zero or below print as "unlimited". Otherwise the unit is appended, so 500 with " s"
  // gives "500 s".
  return value <= 0 ? "unlimited" : std::to_string(value) + unit;
}

// The stream's information, or a StreamError naming it.
jsStreamInfo* StreamInfo(jsCtx* js, const std::string& name) {
  // The caller owns the returned info and releases it with jsStreamInfo_Destroy.
  jsStreamInfo* info = nullptr;
  jsErrCode code = static_cast<jsErrCode>(0);
  const natsStatus s =
      js_GetStreamInfo(&info, js, name.c_str(), nullptr, &code);
  if (s != NATS_OK) {
    throw StreamError("no stream " + name + ": " + StreamFailure(s, code));
  }
  return info;
}

void PrintInfo(const jsStreamInfo& info, std::ostream& out) {
  // MaxAge and Duplicates are held in nanoseconds and printed as whole seconds. The first and last
  // times are printed only when the stream holds messages.
  const jsStreamConfig& c = *info.Config;
  const jsStreamState& st = info.State;
  out << "Stream            " << c.Name << "\nSubjects          ";
  for (int i = 0; i < c.SubjectsLen; ++i)
    out << (i ? ", " : "") << c.Subjects[i];
  out << "\nReplicas          " << c.Replicas << '\n';
  // Cluster information is printed only when the client reports it. Each replica is shown as
  // offline, current or catching up, together with its lag.
  if (info.Cluster != nullptr) {
    const jsClusterInfo& cl = *info.Cluster;
    out << "Leader            " << (cl.Leader ? cl.Leader : "none") << '\n';
    for (int i = 0; i < cl.ReplicasLen; ++i) {
      const jsPeerInfo& p = *cl.Replicas[i];
      out << "Replica           " << p.Name << ", "
          << (p.Offline   ? "offline"
              : p.Current ? "current"
                          : "catching up")
          << ", " << p.Lag << " operations behind\n";
    }
  }
  out << "Messages          " << st.Msgs << "\nBytes             " << st.Bytes
      << "\nFirst sequence    " << st.FirstSeq;
  if (st.Msgs > 0) out << " (" << UtcTime(st.FirstTime) << ")";
  out << "\nLast sequence     " << st.LastSeq;
  if (st.Msgs > 0) out << " (" << UtcTime(st.LastTime) << ")";
  out << "\nMax age           " << Limit(c.MaxAge / kNanosPerSecond, " s")
      << "\nMax bytes         " << Limit(c.MaxBytes, "")
      << "\nDuplicate window  " << c.Duplicates / kNanosPerSecond << " s"
      << "\nConsumers         " << st.Consumers << '\n';
}

void PrintMessage(natsMsg* msg, std::ostream& out) {
  const int length = natsMsg_GetDataLength(msg);
  out << "--- " << natsMsg_GetSequence(msg) << ' ' << natsMsg_GetSubject(msg)
      << ' ' << UtcTime(natsMsg_GetTime(msg)) << ' ' << length << " bytes\n";
  const char** keys = nullptr;
  int count = 0;
  // Only the key array is released here, with free(). When the header lookup fails, no header
  // lines are printed.
  if (natsMsgHeader_Keys(msg, &keys, &count) == NATS_OK) {
    for (int i = 0; i < count; ++i) {
      const char* value = nullptr;
      natsMsgHeader_Get(msg, keys[i], &value);
      out << HeaderText(keys[i]) << ": " << HeaderText(value ? value : "")
          << '\n';
    }
    free(keys);
  }
  // The payload (a Windows-1252 text) as printable lines.
  const std::string_view payload(natsMsg_GetData(msg),
                                 static_cast<std::size_t>(length));
  std::size_t start = 0;
  // The loop splits at '\n' and drops one trailing '\r', so CRLF lines print like LF lines. A
  // payload ending in '\n' gives no empty last line, because start then equals the size; an empty
  // payload prints nothing.
  while (start < payload.size()) {
    auto end = payload.find('\n', start);
    if (end == std::string_view::npos) end = payload.size();
    std::string_view line = payload.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out << PrintableText(line) << '\n';
    start = end + 1;
  }
  // The flush makes tail output appear as each message is read rather than when the buffer fills.
  out << std::flush;
}

int Failed(const StreamError& e, std::ostream& err) {
  err << "kvx-stream: " << e.what() << '\n';
  // Status 1 is the failure status given in the help text.
  return 1;
}

}  // namespace

int RunCreate(const StreamToolOptions& o, std::ostream& out,
              std::ostream& err) {
  try {
    StreamConnection connection(o.server);
    // cfg holds raw pointers into `subjects` and into o's strings, which stay alive until
    // js_AddStream returns.
    std::vector<const char*> subjects;
    for (const auto& s : o.subjects) subjects.push_back(s.c_str());
    jsStreamConfig cfg;
    jsStreamConfig_Init(&cfg);
    cfg.Name = o.stream.c_str();
    cfg.Subjects = subjects.data();
    cfg.SubjectsLen = static_cast<int>(subjects.size());
    cfg.Replicas = o.replicas;
    cfg.Storage = js_FileStorage;
    // ParseDuration caps durations at 100 years (about 3.2e9 s), so the product of at most about
    // 3.2e18 ns fits in 64 bits.
    cfg.MaxAge = o.max_age.count() * kNanosPerSecond;
    cfg.MaxBytes = o.max_bytes;
    cfg.Duplicates = o.duplicate_window.count() * kNanosPerSecond;
    jsStreamInfo* info = nullptr;
    jsErrCode code = static_cast<jsErrCode>(0);
    const natsStatus s =
        js_AddStream(&info, connection.js(), &cfg, nullptr, &code);
    if (s != NATS_OK) {
      throw StreamError("cannot make stream " + o.stream + ": " +
                        StreamFailure(s, code));
    }
    PrintInfo(*info, out);
    jsStreamInfo_Destroy(info);
    return 0;
  } catch (const StreamError& e) {
    return Failed(e, err);
  }
}

int RunInfo(const StreamToolOptions& o, std::ostream& out, std::ostream& err) {
  try {
    StreamConnection connection(o.server);
    jsStreamInfo* info = StreamInfo(connection.js(), o.stream);
    PrintInfo(*info, out);
    jsStreamInfo_Destroy(info);
    return 0;
  } catch (const StreamError& e) {
    return Failed(e, err);
  }
}

namespace {
// The sequence to ask for after `seq` was not there: deleted (skipped),
// dropped by the limits (go on from the first kept) or not yet written
// (wait a moment, then ask again).
std::uint64_t NextAfterMissing(StreamConnection& connection,
                               const std::string& stream, std::uint64_t seq) {
  jsStreamInfo* info = StreamInfo(connection.js(), stream);
  const jsStreamState st = info->State;
  jsStreamInfo_Destroy(info);
  // For example, asking for 5 when the first kept message is 9 jumps to 9. Asking for 7 within
  // 1..20 means 7 was deleted, so 8 is next. Asking for 21 past last 20 waits 100 ms and asks for
  // 21 again.
  if (seq < st.FirstSeq) return st.FirstSeq;
  if (seq <= st.LastSeq) return seq + 1;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return seq;
}
}  // namespace

int RunTail(const StreamToolOptions& o, std::ostream& out, std::ostream& err) {
  try {
    StreamConnection connection(o.server);
    jsStreamInfo* info = StreamInfo(connection.js(), o.stream);
    // --all starts at the first kept sequence, with a floor of 1 in case the state reports 0.
    // Without --all, only messages written after the current last one are printed.
    std::uint64_t seq = o.all ? std::max<std::uint64_t>(info->State.FirstSeq, 1)
                              : info->State.LastSeq + 1;
    jsStreamInfo_Destroy(info);
    // A count of 0 means no limit. Only printed messages count toward the limit, not retries or
    // skipped sequences.
    for (int printed = 0; o.count == 0 || printed < o.count;) {
      natsMsg* msg = nullptr;
      jsErrCode code = static_cast<jsErrCode>(0);
      const natsStatus s = js_GetMsg(&msg, connection.js(), o.stream.c_str(),
                                     seq, nullptr, &code);
      if (s == NATS_OK) {
        PrintMessage(msg, out);
        natsMsg_Destroy(msg);
        ++seq;
        ++printed;
        continue;
      }
      // Errors other than not-found are retried every 500 ms without limit, so the tail survives
      // elections and reconnects instead of failing.
      if (s != NATS_NOT_FOUND) {
        // A new leader is being elected, or the connection moves.
        err << "kvx-stream: " << StreamFailure(s, code) << " (trying again)\n";
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        continue;
      }
      // Not found: the next sequence depends on the stream's current bounds, as NextAfterMissing
      // decides.
      seq = NextAfterMissing(connection, o.stream, seq);
    }
    return 0;
  } catch (const StreamError& e) {
    return Failed(e, err);
  }
}

}  // namespace kvx

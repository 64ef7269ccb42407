/*
 * Renders every gateway figure as Prometheus text exposition. RenderPrometheus builds one Writer
 * and passes it through Traffic, Archive, Stream (only when a stream is configured), Service and
 * Process, in that fixed order; each appends HELP and TYPE lines followed by samples, and Take
 * hands back the text. Each value is read on its own with a relaxed load, so one scrape is not a
 * single consistent snapshot across metrics. A figure missing from ProcessFacts (an empty
 * optional) is left out whole, header included.
 */
#include "observability/prometheus_text.h"

#include <charconv>
#include <cmath>

#include "observability/metrics.h"

namespace kvx {
namespace {

// Accumulates the exposition text. The "kvx_" prefix is added here, so callers pass bare names.
// Head must come before the samples of its family: a labelled family calls Head once and then
// Sample once per label set.
class Writer {
 public:
  void Head(std::string_view name, std::string_view type,
            std::string_view help) {
    out_.append("# HELP kvx_").append(name).append(" ").append(help);
    out_.append("\n# TYPE kvx_").append(name).append(" ").append(type);
    out_.append("\n");
  }
  // Labels arrive already formatted and escaped; an empty string writes no braces at all.
  void Sample(std::string_view name, std::string_view labels, double v) {
    out_.append("kvx_").append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(FormatSampleValue(v)).append("\n");
  }
  void One(std::string_view name, std::string_view type, std::string_view help,
           double v) {
    Head(name, type, help);
    Sample(name, "", v);
  }
  // Writes one _bucket sample per cumulative entry, and any entry past the end of bounds_seconds
  // gets le="+Inf". For example, with 17 bounds and 18 entries, index 17 is +Inf. Bounds go
  // through FormatSampleValue, so 50 µs becomes le="0.00005".
  void Histogram(std::string_view name, std::string_view help,
                 const HistogramValues& h) {
    Head(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    for (std::size_t i = 0; i < h.cumulative.size(); ++i) {
      const std::string le = i < h.bounds_seconds.size()
                                 ? FormatSampleValue(h.bounds_seconds[i])
                                 : "+Inf";
      Sample(bucket, "le=\"" + le + "\"", static_cast<double>(h.cumulative[i]));
    }
    Sample(std::string(name) + "_sum", "", h.sum_seconds);
    Sample(std::string(name) + "_count", "", static_cast<double>(h.count));
  }
  // Moves the buffer out, which leaves out_ valid but unspecified; call it once, at the end.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Counts above 2^53 are rounded to the nearest representable double.
double D(std::uint64_t v) { return static_cast<double>(v); }
double D(std::int64_t v) { return static_cast<double>(v); }

// frames_answered_total and connections_refused_total are each one family with several label
// values, so they get a single Head followed by several Sample lines; the format allows only one
// HELP and TYPE per family.
void Traffic(Writer& w, const Metrics& m) {
  w.One("connections_open", "gauge", "Connections open now.",
        D(m.connections_open.Value()));
  w.One("connections_accepted_total", "counter",
        "Connections accepted since start.", D(m.connections_accepted.Value()));
  w.Head("frames_answered_total", "counter",
         "Frames answered since start, by reply kind.");
  w.Sample("frames_answered_total", "reply=\"INF\"", D(m.replies_inf.Value()));
  w.Sample("frames_answered_total", "reply=\"ACK\"", D(m.replies_ack.Value()));
  w.Sample("frames_answered_total", "reply=\"NAK\"", D(m.replies_nak.Value()));
  w.One("received_bytes_total", "counter", "Bytes received from clients.",
        D(m.bytes_received.Value()));
  w.One("sent_bytes_total", "counter", "Bytes sent to clients.",
        D(m.bytes_sent.Value()));
  w.Histogram("frame_reply_seconds",
              "Time from the start of a frame step to its reply.",
              m.frame_reply_seconds.Read());
  w.One("buffer_limit_closes_total", "counter",
        "Connections closed because their receive buffer outgrew the limit.",
        D(m.buffer_limit_closes.Value()));
  w.Head("connections_refused_total", "counter",
         "Connections closed before their first frame byte, by reason.");
  w.Sample("connections_refused_total", "reason=\"allow_list\"",
           D(m.refused_allow_list.Value()));
  w.Sample("connections_refused_total", "reason=\"limit\"",
           D(m.refused_limit.Value()));
  w.Sample("connections_refused_total", "reason=\"proxy_header\"",
           D(m.refused_proxy_header.Value()));
  w.Sample("connections_refused_total", "reason=\"handshake\"",
           D(m.refused_handshake.Value()));
  w.One("receive_timeout_closes_total", "counter",
        "Connections closed because an incomplete frame outlasted "
        "ReceiveTimeout.",
        D(m.receive_timeout_closes.Value()));
  w.One("frame_steps_waiting_retry", "gauge",
        "Connections whose frame step failed and waits for a retry.",
        D(m.steps_waiting_retry.Value()));
}

void Archive(Writer& w, const Metrics& m, const ProcessFacts& f) {
  w.One("archive_files_written_total", "counter",
        "Archive files written (raw and decoded).",
        D(m.archive_files_written.Value()));
  w.One("archive_failures_total", "counter",
        "Frame steps whose archive files could not be written.",
        D(m.archive_failures.Value()));
  w.One("archive_queue_length", "gauge",
        "Frame steps handed to the archive thread and not yet written.",
        D(m.archive_queue.Value()));
  w.One("archive_last_write_ok", "gauge",
        "1 when the latest archive write succeeded, 0 when it failed.",
        D(m.archive_last_write_ok.Value()));
  w.Histogram("archive_write_seconds",
              "Time from handing a frame's files to the archive thread until "
              "they are written, queueing included.",
              m.archive_write_seconds.Read());
  // A free-space figure that could not be read is omitted rather than reported as 0, so a graph
  // shows a gap instead of a false full disk.
  if (f.archive_free_bytes) {
    w.One("archive_free_bytes", "gauge",
          "Bytes free to the service in the archive directory.",
          D(*f.archive_free_bytes));
  }
  if (f.archive_free_inodes) {
    w.One("archive_free_inodes", "gauge",
          "Inodes free to the service in the archive directory.",
          D(*f.archive_free_inodes));
  }
}

// Reads a StreamFacts snapshot rather than Metrics; it is called only when facts.stream holds a
// value.
void Stream(Writer& w, const StreamFacts& s) {
  w.One("stream_published_total", "counter",
        "Messages the stream acknowledged.", D(s.published));
  w.One("stream_failures_total", "counter",
        "Publishes and connections to the stream that failed.", D(s.failures));
  w.One("stream_pending", "gauge",
        "Journal records not yet acknowledged by the stream.", D(s.pending));
  w.One("stream_lag_seconds", "gauge",
        "Age of the oldest frame not yet acknowledged by the stream.",
        s.lag_seconds);
  w.Histogram("stream_forward_seconds",
              "Time from choosing a frame's archive names until the stream "
              "acknowledged its message.",
              s.forward_seconds);
}

void Service(Writer& w, const Metrics& m) {
  w.One("database_linked", "gauge", "1 while the database link is open.",
        D(m.database_linked.Value()));
  w.One("database_link_attempts_total", "counter",
        "Attempts to open the database link.",
        D(m.database_link_attempts.Value()));
  w.One("status_datagrams_sent_total", "counter", "Status datagrams sent.",
        D(m.datagrams_sent.Value()));
  w.One("status_datagrams_failed_total", "counter",
        "Status datagrams that could not be sent.",
        D(m.datagrams_failed.Value()));
  w.Head("event_log_entries_total", "counter",
         "Event-log entries written, by type.");
  w.Sample("event_log_entries_total", "type=\"error\"",
           D(m.events_error.Value()));
  w.Sample("event_log_entries_total", "type=\"warning\"",
           D(m.events_warning.Value()));
  w.Sample("event_log_entries_total", "type=\"information\"",
           D(m.events_information.Value()));
  w.One("paused", "gauge", "1 while the service is paused.",
        D(m.paused.Value()));
}

void Process(Writer& w, const ProcessFacts& f) {
  w.One("process_start_time_seconds", "gauge",
        "Start time of the process since the Unix epoch.",
        f.start_time_seconds);
  w.Head("build_info", "gauge", "The program version, as a label.");
  // The version is outside text and may hold a quote or backslash, so it is escaped before it goes
  // into the label; the sample value is always 1.
  w.Sample("build_info", "version=\"" + EscapeLabelValue(f.version) + "\"", 1);
  if (f.resident_bytes) {
    w.One("process_resident_memory_bytes", "gauge", "Resident memory.",
          D(*f.resident_bytes));
  }
  if (f.open_fds) {
    w.One("process_open_fds", "gauge", "Open file descriptors.",
          D(*f.open_fds));
  }
  if (f.max_fds) {
    w.One("process_max_fds", "gauge",
          "The limit of open file descriptors (soft limit).", D(*f.max_fds));
  }
}

}  // namespace

// The order of these calls fixes the order of the families in the output.
std::string RenderPrometheus(const Metrics& metrics,
                             const ProcessFacts& facts) {
  Writer w;
  Traffic(w, metrics);
  Archive(w, metrics, facts);
  if (facts.stream) Stream(w, *facts.stream);
  Service(w, metrics);
  Process(w, facts);
  return w.Take();
}

std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Fixed format without a precision writes the shortest digits that read back as v, with no
// exponent: 0.0025 gives "0.0025" and 1e20 gives "100000000000000000000". NaN and infinity are
// handled first, because to_chars would write "nan" or "inf", which the text format does not
// accept.
std::string FormatSampleValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[32];
  const auto r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace kvx

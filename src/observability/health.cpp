/*
 * Builds the /health reply by hand. Verdict picks the status, which alone sets the HTTP code (503
 * only for failing). The JSON body is then written field by field, and optional parts are left out
 * when unknown.
 */
#include "observability/health.h"

namespace kvx {
namespace {

const char* Bool(bool b) { return b ? "true" : "false"; }

// The failing checks come first, so a state that matches both levels reports failing; an unknown
// stream or free-space state counts as false. Example: a failing stream with replicated false
// gives degraded.
std::string Verdict(const HealthInputs& in) {
  const bool stream_failing = in.stream_failing.value_or(false);
  if ((in.listener_configured && !in.listener_active) ||
      !in.archive_last_write_ok || (stream_failing && in.stream_replicated)) {
    return "failing";
  }
  if ((in.database_configured && !in.database_linked) ||
      in.below_free_space_mark.value_or(false) || stream_failing) {
    return "degraded";
  }
  return "ok";
}

std::string ArchiveJson(const HealthInputs& in) {
  std::string j = "{\"last_write_ok\":";
  j += Bool(in.archive_last_write_ok);
  j += ",\"queue_length\":" + std::to_string(in.archive_queue);
  if (in.archive_free_bytes) {
    j += ",\"free_bytes\":" + std::to_string(*in.archive_free_bytes);
  }
  if (in.below_free_space_mark) {
    j += ",\"below_free_space_mark\":";
    j += Bool(*in.below_free_space_mark);
  }
  return j + "}";
}

}  // namespace

HealthReport EvaluateHealth(const HealthInputs& in) {
  HealthReport r;
  r.status = Verdict(in);
  r.http_status = r.status == "failing" ? 503 : 200;
  std::string& j = r.json;
  j = "{\"status\":\"" + r.status + "\"";
  j += ",\"state\":\"";
  j += in.paused ? "paused" : "running";
  j += "\",\"listener\":{\"configured\":";
  j += Bool(in.listener_configured);
  j += ",\"active\":";
  j += Bool(in.listener_active);
  j += "},\"archive\":" + ArchiveJson(in);
  j += ",\"database\":{\"configured\":";
  j += Bool(in.database_configured);
  // The linked field appears only when the database is configured.
  if (in.database_configured) {
    j += ",\"linked\":";
    j += Bool(in.database_linked);
  }
  j += "}";
  // The stream object appears only where a stream is configured; forwarding is the negation of
  // stream_failing.
  if (in.stream_failing) {
    j += ",\"stream\":{\"forwarding\":";
    j += Bool(!*in.stream_failing);
    j += ",\"replicated\":";
    j += Bool(in.stream_replicated);
    j += "}";
  }
  j += "}\n";
  return r;
}

}  // namespace kvx

// The event sinks of the event log and the choice between them.
#ifndef KVX_PLATFORM_EVENT_SINKS_H_
#define KVX_PLATFORM_EVENT_SINKS_H_

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"

namespace kvx {

class Clock;
struct LocalTime;

// By KVX_EVENT_LOG: unset = the journal when /run/systemd/journal/socket
// exists, else stderr; "journal"; "stderr"; anything else = the path of a
// JSON-lines file that entries are appended to.
std::unique_ptr<EventSink> MakeEventSinkFromEnvironment();

// Where the journal sink sends an entry: its fields, each "NAME=value"
// (UTF-8). Thread-safe; never throws.
class JournalSender {
 public:
  virtual ~JournalSender() = default;
  virtual void Send(std::span<const std::string> fields) noexcept = 0;
};

// The journal sink over sd_journal_sendv.
std::unique_ptr<EventSink> MakeJournalSink();
// The journal sink over `sender` (a test's fake).
std::unique_ptr<EventSink> MakeJournalSink(
    std::unique_ptr<JournalSender> sender);

// The journal fields of one entry: MESSAGE (UTF-8), PRIORITY (3, 4, 6 for
// the event types; 7, debug, for a per-frame kind), SYSLOG_IDENTIFIER (the
// source), KVX_EVENT_TYPE, KVX_EVENT_ID, KVX_EVENT_CATEGORY, and with a
// kind MESSAGE_ID and KVX_ENTRY.
std::vector<std::string> JournalFields(const EventEntry& entry);
std::unique_ptr<EventSink> MakeStderrSink();
// `path` is a UTF-8 file name.
std::unique_ptr<EventSink> MakeJsonFileSink(std::string path);
// The same with the clock that stamps the entries; `clock` must outlive the
// sink.
std::unique_ptr<EventSink> MakeJsonFileSink(std::string path,
                                            const Clock& clock);

// One JSON line of the file sink, newline included:
// {"time":"2010-05-25T14:03:07.000","source":"KaveroTCPIP","type":4,"id":1,
// "category":0,"text":"...","entry":"frame_received"}; source and text
// converted to UTF-8; "entry", the kind's name, only with a kind.
std::string JsonEventLine(const LocalTime& time, const EventEntry& entry);
// Escapes a UTF-8 text for a JSON string: quote and backslash with a
// backslash, control characters as \u00XX.
std::string JsonEscape(std::string_view utf8);

}  // namespace kvx

#endif  // KVX_PLATFORM_EVENT_SINKS_H_

// The kinds of event-log entries: what tells one entry from another.
#ifndef KVX_CORE_ENTRY_KIND_H_
#define KVX_CORE_ENTRY_KIND_H_

#include <string_view>

namespace kvx {

// One kind of entry: the fixed text the entry is made of or begins with
// (Windows-1252, verbatim; empty for an entry that is a failure's own
// message), a readable name (the journal's KVX_ENTRY and the JSON line's
// "entry": lower case words joined by '_') and a catalog id fixed in the
// code (the journal's MESSAGE_ID: 32 lowercase hex digits, as systemd's
// catalog has them). The event identifier and category stay the designed
// ones; the kind is what an operator filters on. A per-frame kind (one
// entry or more for every frame) goes to the journal at debug priority,
// whatever its event type, so that journald's rate limits and
// LogLevelMax= spare the service's other entries; the other sinks keep its
// event type.
struct EntryKind {
  std::string_view text;
  std::string_view name;
  std::string_view message_id;
  bool per_frame = false;
};

}  // namespace kvx

#endif  // KVX_CORE_ENTRY_KIND_H_

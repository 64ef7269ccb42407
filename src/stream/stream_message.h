// What the stream feed sends for one answered frame: its subject, its
// headers, its identity and its payload, made from the frame's journal
// record; and the reading of the feed's settings.
#ifndef KVX_STREAM_STREAM_MESSAGE_H_
#define KVX_STREAM_STREAM_MESSAGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream_client.h"
#include "server/journal_format.h"

namespace kvx {

// StreamServers: URLs separated by commas or blanks, each
// "nats://[user[:password]@]host:port" or "tls://...". `error` names the
// first one that is not such a URL (then `urls` is empty).
struct StreamServerList {
  std::vector<std::string> urls;
  std::string error;
};
StreamServerList ParseStreamServers(std::string_view text);

// StreamSubject: one or more tokens of A-Z a-z 0-9 _ - separated by dots.
bool ValidSubjectPrefix(std::string_view prefix);

// The subject of a frame: "<prefix>.NAK" for a frame answered NAK, else
// "<prefix>.<type>" with every byte of the type outside A-Z a-z 0-9 _ -
// turned into "_", and "_" for an empty type.
std::string SubjectOf(std::string_view prefix, std::string_view reply,
                      std::string_view type);

// A header value: control characters (which would end the header) become
// blanks.
std::string HeaderValue(std::string_view text);

// The message identity: the gateway's name, the record's journal sequence
// number and the time its names were chosen. The same for every publish of
// the record, before and after a restart.
std::string MessageIdOf(std::string_view gateway, const JournalRecord& record);

// UTC, ISO 8601 with milliseconds: "2026-12-13T12:30:01.123Z".
std::string IsoUtcMilliseconds(std::int64_t unix_ms);

// The message of a frame record: the bytes of its decoded archive file
// (for NAK: of its raw archive file) and the headers Nats-Msg-Id,
// Kvx-Gateway, Kvx-Peer, Kvx-Type, Kvx-Tag, Kvx-Reply, Kvx-Received,
// Kvx-Raw-File and Kvx-File (the archive names without directory; Kvx-File
// only with a decoded file).
StreamMessage MessageOf(const JournalRecord& record, std::string_view prefix,
                        std::string_view gateway);

}  // namespace kvx

#endif  // KVX_STREAM_STREAM_MESSAGE_H_

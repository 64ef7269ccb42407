// The stream feed's operator texts (Windows-1252; Dutch, as the operator
// reads them) and the kinds of the entries they make. Every entry text of
// the layer is written here once.
#ifndef KVX_STREAM_STREAM_TEXTS_H_
#define KVX_STREAM_STREAM_TEXTS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "core/entry_kind.h"
#include "server/server_texts.h"

namespace kvx {

// Information at start: the stream that holds the gateway's subjects, with
// its replica count; a warning when it has fewer than 3; an error when no
// stream holds them.
inline constexpr EntryKind kStreamFound{kServerPrefix, "stream_found",
                                        "41032b510fd84c9499680cc1f6ff5b8b"};
std::string StreamFoundText(std::string_view name, std::string_view subjects,
                            int replicas);
inline constexpr EntryKind kStreamFewReplicas{
    kServerPrefix, "stream_few_replicas", "f1c2821a488f410bbfff795616a0935c"};
std::string StreamFewReplicasText(std::string_view name,
                                  std::string_view subjects, int replicas);
inline constexpr EntryKind kStreamMissing{kServerPrefix, "stream_missing",
                                          "bc1c68d12a9048baa8c13b3c8edc2a2a"};
std::string StreamMissingText(std::string_view subjects);
// Error, at most once a minute: the stream takes no messages; information
// once it does again.
inline constexpr EntryKind kStreamFailing{kServerPrefix, "stream_failing",
                                          "1d92fafc50544e8f8b96fec348b3a2e6"};
std::string StreamFailingText(std::string_view reason, std::uint64_t pending,
                              bool replicated);
inline constexpr EntryKind kStreamRestored{kServerPrefix, "stream_restored",
                                           "47ac4c91416a443c96c9d37a12f6755e"};
std::string StreamRestoredText(std::uint64_t pending);
// Error at start: the feed's settings or its client cannot be used; the
// feed forwards nothing. The text is StreamSettingText's or the client's
// own message.
inline constexpr EntryKind kStreamUnusable{
    std::string_view(), "stream_unusable", "d3fa4baac6f34d059bc4125c32cf4ac2"};
std::string StreamSettingText(std::string_view setting,
                              std::string_view problem);

}  // namespace kvx

#endif  // KVX_STREAM_STREAM_TEXTS_H_

// The stream feed's entries (Dutch, as the operator reads them).
#ifndef KVX_STREAM_STREAM_TEXTS_H_
#define KVX_STREAM_STREAM_TEXTS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace kvx {

std::string StreamFoundText(std::string_view name, std::string_view subjects,
                            int replicas);
std::string StreamFewReplicasText(std::string_view name,
                                  std::string_view subjects, int replicas);
std::string StreamMissingText(std::string_view subjects);
std::string StreamFailingText(std::string_view reason, std::uint64_t pending,
                              bool replicated);
std::string StreamRestoredText(std::uint64_t pending);
std::string StreamSettingText(std::string_view setting,
                              std::string_view problem);

}  // namespace kvx

#endif  // KVX_STREAM_STREAM_TEXTS_H_

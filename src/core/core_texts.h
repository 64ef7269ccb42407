// The texts of the core layer (Windows-1252).
#ifndef KVX_CORE_CORE_TEXTS_H_
#define KVX_CORE_CORE_TEXTS_H_

#include <string_view>

namespace kvx {

// What follows the first kEntryTextLimit bytes of a message too long for
// one entry: " ... (ingekort; volledige lengte <n> bytes)".
inline constexpr std::string_view kCutNote =
    " ... (ingekort; volledige lengte ";
inline constexpr std::string_view kCutNoteEnd = " bytes)";
// The text of a failure that carries no message, as the host writes it.
inline constexpr std::string_view kUnknownException = "Unknown exception";

}  // namespace kvx

#endif  // KVX_CORE_CORE_TEXTS_H_

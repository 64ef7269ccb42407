// The texts of the observability layer (Windows-1252): the reasons its
// failures give, carried into the entries of the service. Every text of
// the layer is written here once.
#ifndef KVX_OBSERVABILITY_OBSERVABILITY_TEXTS_H_
#define KVX_OBSERVABILITY_OBSERVABILITY_TEXTS_H_

#include <string>
#include <string_view>

namespace kvx {

// `"<address>" is geen IP-adres`
inline std::string NotAnIpAddressText(std::string_view address) {
  return "\"" + std::string(address) + "\" is geen IP-adres";
}

// `kan <address:port> niet openen: <reason>`
inline std::string CannotListenText(std::string_view where,
                                    std::string_view reason) {
  return "kan " + std::string(where) + " niet openen: " + std::string(reason);
}

}  // namespace kvx

#endif  // KVX_OBSERVABILITY_OBSERVABILITY_TEXTS_H_

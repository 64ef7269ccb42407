// The texts of the platform layer (Windows-1252): the reasons its failures
// give, which the layers above carry into their entries. Every text of the
// layer is written here once.
#ifndef KVX_PLATFORM_PLATFORM_TEXTS_H_
#define KVX_PLATFORM_PLATFORM_TEXTS_H_

#include <string_view>

namespace kvx {

// TLS settings: `<setting> "<path>"` followed by one of these and the
// reason.
inline constexpr std::string_view kFileUnreadable =
    " kan niet gelezen worden: ";
inline constexpr std::string_view kKeyNotOfCertificate = " past niet bij ";
inline constexpr std::string_view kNoCertificateChain =
    " bevat geen bruikbare PEM certificaatketen: ";
inline constexpr std::string_view kNoPlainKey =
    " bevat geen bruikbare onversleutelde PEM sleutel: ";
inline constexpr std::string_view kNoCertificate =
    " bevat geen bruikbaar PEM certificaat: ";
inline constexpr std::string_view kKeyWithoutCertificate =
    "TLSKey is ingesteld maar TLSCertificate niet";
inline constexpr std::string_view kCertificateWithoutKey =
    "TLSCertificate is ingesteld maar TLSKey niet";
// An OpenSSL failure that left no reason.
inline constexpr std::string_view kUnknownTlsReason = "onbekende fout";

// TLS sessions.
inline constexpr std::string_view kTlsSessionNotMade =
    "TLS sessie niet aangemaakt: ";
inline constexpr std::string_view kTlsPeerClosed =
    "de verbinding werd gesloten";
inline constexpr std::string_view kTlsFailed = "TLS fout";

}  // namespace kvx

#endif  // KVX_PLATFORM_PLATFORM_TEXTS_H_

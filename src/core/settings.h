// The settings of the configuration file: every element the gateway reads,
// designed and optional, listed once in KVX_SETTINGS.
#ifndef KVX_CORE_SETTINGS_H_
#define KVX_CORE_SETTINGS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace kvx {

// How an element's text becomes its value. A missing or empty element gives
// the setting's absent value; otherwise:
//   kText    the text exactly as read (blanks, line breaks and markup kept)
//   kSecret  the same, never shown (a password)
//   kSwitch  on only when the text is exactly "True" (case and blanks count)
//   kNumber  the number rule
//   kPort    the number rule; a port outside 1..65535 listens nowhere
enum class SettingKind { kText, kSecret, kSwitch, kNumber, kPort };

template <SettingKind>
struct SettingValue {
  using Type = std::string;
};
template <>
struct SettingValue<SettingKind::kSwitch> {
  using Type = bool;
};
template <>
struct SettingValue<SettingKind::kNumber> {
  using Type = std::int32_t;
};
template <>
struct SettingValue<SettingKind::kPort> {
  using Type = std::int32_t;
};

// Every setting, one line each: X(field, element, kind, absent value).
// Adding a setting is one line here: the field of Settings, its reader,
// its line in the configuration test and the comparison of a reload follow
// from it. The designed settings come first, in the template's order.
// OutputDirectory is resolved after reading (empty: the working tree's
// archive directory; relative: from the program directory).
#define KVX_SETTINGS(X)                                              \
  X(FHTTPTimer, "HTTPTimer", kNumber, 0)                             \
  X(FBinding, "Binding", kText, "")                                  \
  X(FPort, "Port", kPort, 0)                                         \
  X(FKey, "Key", kText, "")                                          \
  X(FTOSID, "TOSID", kText, "")                                      \
  X(FOutputToFile, "OutputToFile", kText, "")                        \
  X(FOutputDirectory, "OutputDirectory", kText, "")                  \
  X(FSQLServer, "SQLServer", kText, "")                              \
  X(FSQLInlognaam, "SQLInlognaam", kText, "")                        \
  X(FSQLPaswoord, "SQLPaswoord", kSecret, "")                        \
  X(FSQLDatabase, "SQLDatabase", kText, "")                          \
  X(FVerzender, "Verzender", kText, "")                              \
  X(FOntvanger, "Ontvanger", kText, "")                              \
  X(FProtocol, "Protocol", kText, "")                                \
  X(FVersie, "Versie", kText, "")                                    \
  X(FArchiveSync, "ArchiveSync", kSwitch, false)                     \
  X(FMinFreeDiskMB, "MinFreeDiskMB", kNumber, 1024)                  \
  X(FMinFreeInodes, "MinFreeInodes", kNumber, 50000)                 \
  X(FArchiveRetentionDays, "ArchiveRetentionDays", kNumber, 0)       \
  X(FLogRetentionDays, "LogRetentionDays", kNumber, 0)               \
  X(FMaxReceiveBufferMB, "MaxReceiveBufferMB", kNumber, 256)         \
  X(FMaxJournalMB, "MaxJournalMB", kNumber, 1024)                    \
  X(FTrafficLogDaily, "TrafficLogDaily", kSwitch, false)             \
  X(FProxyProtocol, "ProxyProtocol", kSwitch, false)                 \
  X(FTLSCertificate, "TLSCertificate", kText, "")                    \
  X(FTLSKey, "TLSKey", kText, "")                                    \
  X(FTLSClientCA, "TLSClientCA", kText, "")                          \
  X(FAllowedClients, "AllowedClients", kText, "")                    \
  X(FProxyTrustedSources, "ProxyTrustedSources", kText, "")          \
  X(FMaxConnections, "MaxConnections", kNumber, 0)                   \
  X(FMaxConnectionsPerClient, "MaxConnectionsPerClient", kNumber, 0) \
  X(FReceiveTimeout, "ReceiveTimeout", kNumber, 0)                   \
  X(FMetricsBinding, "MetricsBinding", kText, "127.0.0.1")           \
  X(FMetricsPort, "MetricsPort", kPort, 0)                           \
  X(FStreamServers, "StreamServers", kText, "")                      \
  X(FStreamSubject, "StreamSubject", kText, "kavero")                \
  X(FStreamAck, "StreamAck", kText, "")                              \
  X(FStreamCA, "StreamCA", kText, "")                                \
  X(FStreamCredentials, "StreamCredentials", kText, "")              \
  X(FGatewayName, "GatewayName", kText, "")

// The values of one reading of the configuration. Written before the
// listener starts, then read-only and read without a lock from every thread.
// A default-constructed Settings holds every absent value.
struct Settings {
#define KVX_SETTING_FIELD(field, element, kind, absent) \
  SettingValue<SettingKind::kind>::Type field = absent;
  KVX_SETTINGS(KVX_SETTING_FIELD)
#undef KVX_SETTING_FIELD
};

// One line of KVX_SETTINGS, for code that goes over every setting.
struct SettingSpec {
  std::string_view element;
  SettingKind kind;
  std::variant<std::string Settings::*, bool Settings::*,
               std::int32_t Settings::*>
      field;
};

inline constexpr SettingSpec kSettingSpecs[] = {
#define KVX_SETTING_SPEC(field, element, kind, absent) \
  SettingSpec{element, SettingKind::kind, &Settings::field},
    KVX_SETTINGS(KVX_SETTING_SPEC)
#undef KVX_SETTING_SPEC
};
inline constexpr std::size_t kSettingCount = std::size(kSettingSpecs);

// The setting's value as text: a number in decimal, a switch "True" or
// "False", a text as it is (a secret too: masking is the caller's).
std::string SettingText(const Settings& settings, const SettingSpec& spec);

// The one port rule of Port and MetricsPort: 1 to 65535 listens there.
inline bool PortInRange(std::int32_t port) {
  return port >= 1 && port <= 65535;
}

// The stream feed is on when StreamServers names at least one server;
// StreamAck exactly "replicated" answers a frame only after the stream holds
// it.
inline bool StreamFeedOn(const Settings& settings) {
  return settings.FStreamServers.find_first_not_of(" \t\r\n,") !=
         std::string::npos;
}
inline bool StreamReplicated(const Settings& settings) {
  return StreamFeedOn(settings) && settings.FStreamAck == "replicated";
}

// The archive switch of decoded messages: on only when OutputToFile is
// exactly "True" (case and blanks count).
inline bool DecodedArchiveOn(const Settings& settings) {
  return settings.FOutputToFile == "True";
}

}  // namespace kvx

#endif  // KVX_CORE_SETTINGS_H_

// What a reload (SIGHUP) takes from a new reading of KvxTCPConfig.xml.
#ifndef KVX_SERVICE_SETTINGS_RELOAD_H_
#define KVX_SERVICE_SETTINGS_RELOAD_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/settings.h"
#include "service/config_check.h"

namespace kvx {

// The settings a reload applies: the listener's guards and TLS files for
// connections accepted from then on, the free-space marks and retention
// days for the next check and sweep. Every other setting waits for a
// restart.
inline constexpr std::string_view kReloadableSettings[] = {
    "AllowedClients",
    "ProxyTrustedSources",
    "MaxConnections",
    "MaxConnectionsPerClient",
    "ReceiveTimeout",
    "TLSCertificate",
    "TLSKey",
    "TLSClientCA",
    "MinFreeDiskMB",
    "MinFreeInodes",
    "ArchiveRetentionDays",
    "LogRetentionDays"};

bool Reloadable(std::string_view element);

// The settings of a new reading that differ from the running ones, in the
// template's order: those a reload applies and those that wait for a
// restart.
struct ReloadChanges {
  std::vector<std::string_view> applied;
  std::vector<std::string_view> need_restart;

  bool empty() const { return applied.empty() && need_restart.empty(); }
};
ReloadChanges CompareForReload(const Settings& running, const Settings& read);

// Writes the reloadable settings of `from` into `to`, and nothing else.
void AssignReloadable(Settings& to, const Settings& from);

// Why a reload must not apply `check`: each error of the check as
// "<setting>: <what is wrong>" (an error about the file itself alone), or
// the missing file. Empty: a start would serve with it; apply it.
std::vector<std::string> ReloadRefusals(const ConfigCheck& check);

}  // namespace kvx

#endif  // KVX_SERVICE_SETTINGS_RELOAD_H_

// The operator texts of the service module's reload (Windows-1252) and the
// kinds of the entries they make.
#ifndef KVX_SERVICE_SERVICE_TEXTS_H_
#define KVX_SERVICE_SERVICE_TEXTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "core/entry_kind.h"

namespace kvx {

// Information: a reload (SIGHUP) read KvxTCPConfig.xml again and applied
// what a reload applies; the text goes on with what changed.
inline constexpr EntryKind kSettingsReloaded{
    "Kavero TCP/IP server heeft KvxTCPConfig.xml opnieuw gelezen",
    "settings_reloaded", "0000de1a8bdd46e4b343c56049bc2f2d"};
// Error: a reload found a configuration a start would not serve with, or
// could not load its TLS files; the running settings stay.
inline constexpr EntryKind kSettingsReloadRefused{
    "Kavero TCP/IP server heeft KvxTCPConfig.xml niet opnieuw geladen",
    "settings_reload_refused", "44266f8f02914b8d9b484b2cfc0d9b63"};

// "...opnieuw gelezen; gewijzigd: A, B; pas na een herstart: C; TLS
// certificaat, sleutel en CA opnieuw geladen voor nieuwe verbindingen", or
// "...; er verandert niets" when nothing changed and no TLS is set.
std::string SettingsReloadedText(const std::vector<std::string_view>& applied,
                                 const std::vector<std::string_view>& restart,
                                 bool tls);
// "...niet opnieuw geladen; de lopende instellingen blijven in gebruik: "
// and the reasons (each "<setting>: <what is wrong>"), joined by "; ".
std::string SettingsReloadRefusedText(const std::vector<std::string>& reasons);

}  // namespace kvx

#endif  // KVX_SERVICE_SERVICE_TEXTS_H_

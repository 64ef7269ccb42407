// The operator texts of the database link (Windows-1252; the Dutch ones as
// designed) and the kinds of the entries they make.
#ifndef KVX_DATABASE_DATABASE_TEXTS_H_
#define KVX_DATABASE_DATABASE_TEXTS_H_

#include "core/entry_kind.h"

namespace kvx {

// Warning: a database setting is empty; the database is not contacted.
inline constexpr EntryKind kSettingsIncomplete{
    "Kavero TCPIP database gegevens onvolledig", "database_settings_incomplete",
    "1c948741e267450483873f12afbdd4ed"};
// Warning: a database setting holds what the ODBC connection string cannot
// carry unchanged; the database is not contacted.
inline constexpr EntryKind kSettingsUnwritable{
    "Kavero TCPIP database gegevens bevatten \"};\", dat de ODBC-driver niet "
    "ongeschonden kan doorgeven",
    "database_settings_unwritable", "2a28842bae50436888ddcfb91e76a197"};
// Information: the database connection was opened.
inline constexpr EntryKind kDatabaseConnected{
    "Kavero Zefo database gekoppeld", "database_connected",
    "2a50d1e8ecf0455fa5ebf63822ed1442"};
// Information: the database connection was closed.
inline constexpr EntryKind kDatabaseDisconnected{
    "Kavero Zefo database verbinding verbroken", "database_disconnected",
    "3afa1ac066ba4335a5e4bf2d0b64b39d"};

}  // namespace kvx

#endif  // KVX_DATABASE_DATABASE_TEXTS_H_

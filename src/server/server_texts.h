// The operator texts of the connection server (Windows-1252, verbatim; the
// Dutch ones as designed) and the kinds of the entries they make. Every
// text of the layer is written here once.
#ifndef KVX_SERVER_SERVER_TEXTS_H_
#define KVX_SERVER_SERVER_TEXTS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/entry_kind.h"

namespace kvx {

struct ArchiveNames;

// The prefixes of the designed entries.
inline constexpr std::string_view kReceiverPrefix = "Ontvanger: ";
inline constexpr std::string_view kDataReceiverPrefix = "Data ontvanger: ";
inline constexpr std::string_view kProcessingPrefix = "Verwerking: ";
inline constexpr std::string_view kReceivedText =
    "Pakket ontvangen met lengte van: ";
// The beginning of the listener's own entries.
inline constexpr std::string_view kServerPrefix = "Kavero TCP/IP server ";
// The message of a bind whose address and port are in use, as designed.
inline constexpr std::string_view kBindFailureText =
    "Could not bind socket. Address and port are already in use.";

// Information, one for every unpack of a frame: its declared length,
// OutputToFile and the message.
inline constexpr EntryKind kFrameReceived{
    kReceivedText, "frame_received", "f955e169bd4a4bc8b9fac7462ded45bc", true};
// Error: the frame could not be unpacked; it is answered with NAK.
inline constexpr EntryKind kUnpackFailed{kProcessingPrefix,
                                         "frame_unpack_failed",
                                         "e9ccc2e3561f4436bca7a66bb7c42ac9"};
// Error: the "TCP_DIV_" file of a frame could not be written; the frame is
// answered with NAK.
inline constexpr EntryKind kDecodedArchiveFailed{
    kProcessingPrefix, "decoded_archive_failed",
    "12c08cb02ff34a4e828d8170462341b7"};
// Error: the raw or "TCP_COM_" file of a frame could not be written; the frame
// stays for its retry.
inline constexpr EntryKind kArchiveWriteFailed{
    kReceiverPrefix, "archive_write_failed",
    "9643961bf2c840f8871c920c15207655"};
// Error: a frame step could not start or its reply could not be queued (out of
// memory); the frame stays for its retry.
inline constexpr EntryKind kFrameStepFailed{
    kReceiverPrefix, "frame_step_failed", "1ecadd95352d41b995015e0a25487883"};
// Error: the traffic record of a reply could not be written; the reply still
// goes out.
inline constexpr EntryKind kTrafficLogSendFailed{
    kReceiverPrefix, "traffic_log_send_failed",
    "6589ace0f9fe447d830735e2657a7842"};
// Error: a reply could not be written to the socket; the connection ends.
inline constexpr EntryKind kSendFailed{kReceiverPrefix, "send_failed",
                                       "4ff3741ee62c4e6989218c83f34f49fa"};
// Error: the traffic record of received bytes could not be written; the bytes
// are still taken.
inline constexpr EntryKind kTrafficLogReceiveFailed{
    kDataReceiverPrefix, "traffic_log_receive_failed",
    "91d9816bba1b4aea91751c8a65024157"};
// Error: reading from the connection failed; the connection ends.
inline constexpr EntryKind kReceiveFailed{kDataReceiverPrefix, "receive_failed",
                                          "83d43cc939724808856a4843ed138224"};
// Error: a connection held more than kReceiveBufferLimit bytes without a frame;
// it is closed.
inline constexpr EntryKind kReceiveBufferTooLarge{
    kReceiverPrefix, "receive_buffer_limit",
    "9078e66ee890455291833bc4b4138ed9"};
// Error: the receive buffers of all connections passed MaxReceiveBufferMB; the
// connection named is closed.
inline constexpr EntryKind kReceiveBudgetExceeded{
    kReceiverPrefix, "receive_budget_exceeded",
    "92c699eebc3f46cb88c3ed3f33caefb5"};
// Warning: a connection held bytes without a whole frame longer than
// ReceiveTimeout; it is closed.
inline constexpr EntryKind kReceiveTimeout{kReceiverPrefix, "receive_timeout",
                                           "0a47cdd75a1d45028ad8bfa19399d368"};
// Warning: a connection from an address outside AllowedClients was closed at
// accept.
inline constexpr EntryKind kRefusedNotAllowed{
    kReceiverPrefix, "refused_not_allowed", "b69eb5a3ac1b4aaf8d113b2884bba561"};
// Warning: a connection was closed at accept because MaxConnections was
// reached.
inline constexpr EntryKind kRefusedMaxConnections{
    kReceiverPrefix, "refused_max_connections",
    "fb4fd103aa7442f198f00184d7fe0bb5"};
// Warning: a connection was closed at accept because MaxConnectionsPerClient
// was reached.
inline constexpr EntryKind kRefusedMaxPerClient{
    kReceiverPrefix, "refused_max_per_client",
    "7dae3266e7e44121bb14f430bbe5d731"};
// Warning: with ProxyProtocol, a connection from a peer outside
// ProxyTrustedSources was closed at accept.
inline constexpr EntryKind kRefusedUntrustedProxy{
    kReceiverPrefix, "refused_untrusted_proxy",
    "b8fca80e6fc94361b56283e219e779ab"};
// Warning: the TLS handshake with a client failed or took too long.
inline constexpr EntryKind kHandshakeFailed{kReceiverPrefix, "handshake_failed",
                                            "0c65e7bbfd86410e989544a48436abff"};
// Warning: a connection whose first bytes are no valid PROXY header was closed.
inline constexpr EntryKind kProxyHeaderInvalid{
    kReceiverPrefix, "proxy_header_invalid",
    "9b281f80db2c469aa9279e86424449ef"};
// Warning: a PROXY header not complete within kProxyHeaderDeadline; the
// connection was closed.
inline constexpr EntryKind kProxyHeaderLate{
    kReceiverPrefix, "proxy_header_late", "5df608dc9f154b5a8f13d09c4ee5f36b"};
// Error: AllowedClients holds an item that is not an address or prefix; the
// listener stays stopped.
inline constexpr EntryKind kAllowListInvalid{
    kServerPrefix, "allow_list_invalid", "25101005eed441f3a53168319ce79566"};
// Error: the same for ProxyTrustedSources.
inline constexpr EntryKind kTrustedSourcesInvalid{
    kServerPrefix, "trusted_sources_invalid",
    "96ce5a07efd0479dbb45853205f71bd2"};
// Error: the TLS files cannot be used; the listener stays stopped.
inline constexpr EntryKind kTlsUnusable{kServerPrefix, "tls_unusable",
                                        "99341ef00d294e8e8af841eff46ff7f7"};
// Information, as designed: the message of the failure that kept the listener
// from starting (a bind failure, an address that is not IPv4).
inline constexpr EntryKind kListenerStartFailed{
    std::string_view(), "listener_start_failed",
    "f233fc95421b4a0ba96017dfceaa0c23"};

// The entry of the connection `peer` ("IP:port") whose buffer holds more
// than `limit` bytes without a frame.
std::string ReceiveBufferLimitText(std::string_view peer, std::size_t limit);
// The entry of the connection `peer` closed because all receive buffers
// together passed `limit` bytes.
std::string ReceiveBudgetText(std::string_view peer, std::size_t limit);

// The refusal warnings; `held_back`: refusals of that address not written
// since the previous entry.
std::string NotAllowedText(std::string_view client, std::uint64_t held_back);
// MaxConnections (`per_client` false) or MaxConnectionsPerClient reached.
std::string LimitReachedText(std::string_view client, bool per_client,
                             std::int32_t limit, std::uint64_t held_back);
std::string UntrustedProxyText(std::string_view peer, std::uint64_t held_back);
std::string HandshakeFailedText(std::string_view client,
                                std::string_view reason,
                                std::uint64_t held_back);
// The reason of a handshake not done within `seconds`.
std::string HandshakeLateReason(std::uint32_t seconds);
// What ends a refusal warning when refusals of addresses that could not be
// tracked were held back since the previous warning: " (en <n> keer
// geweigerd van andere adressen, niet afzonderlijk gemeld)"; empty for 0.
std::string UntrackedText(std::uint64_t untracked);
// A connection that held an incomplete frame longer than ReceiveTimeout.
std::string ReceiveTimeoutText(std::string_view client, std::size_t bytes,
                               std::int32_t seconds);

// A connection closed before its first frame byte because its PROXY header
// is malformed (`reason`, one of the kProxyReason texts) or not complete
// within `seconds`. `peer_id` is the connection's own "IP:port".
std::string ProxyHeaderRefusedText(std::string_view peer_id,
                                   std::string_view reason);
std::string ProxyHeaderLateText(std::string_view peer_id, std::int64_t seconds);
// The reasons the PROXY header parser gives.
inline constexpr std::string_view kProxyReasonNoHeader = "geen PROXY kop";
inline constexpr std::string_view kProxyReasonBadCharacter =
    "ongeldig teken in de regel";
inline constexpr std::string_view kProxyReasonLineTooLong =
    "regel langer dan 107 bytes";
inline constexpr std::string_view kProxyReasonProtocol = "onbekend protocol";
inline constexpr std::string_view kProxyReasonFields = "onjuist aantal velden";
inline constexpr std::string_view kProxyReasonAddress = "ongeldig adres";
inline constexpr std::string_view kProxyReasonPort = "ongeldige poort";
inline constexpr std::string_view kProxyReasonVersion =
    "onbekende versie of opdracht";
inline constexpr std::string_view kProxyReasonFamily = "onbekende adresfamilie";
inline constexpr std::string_view kProxyReasonShort =
    "lengte te kort voor de adressen";
inline constexpr std::string_view kProxyReasonTlv = "ongeldige TLV";
inline constexpr std::string_view kProxyReasonNotTcp = "geen TCP verbinding";

// The listener does not start: an item of AllowedClients or
// ProxyTrustedSources that is not an address or prefix, or TLS files that
// cannot be used.
std::string InvalidAllowListText(std::string_view item);
std::string InvalidTrustedSourcesText(std::string_view item);
std::string TlsLoadFailedText(std::string_view detail);
// The failure of a bind for another cause than an address in use.
std::string BindFailureText(std::string_view address, std::uint16_t port,
                            std::string_view cause);
// The cause of a Binding that is not an IPv4 address.
inline constexpr std::string_view kNotIpv4Cause = "geen IPv4-adres";

// What ends a connection's repeated error entry: " (<n> keer herhaald)".
std::string RepeatedText(std::uint64_t repeats);

// The archive journal's entries.
// Information, at every start with the journal: what recovery did.
inline constexpr EntryKind kJournalRecovered{
    kServerPrefix, "journal_recovered", "3663d3d2d71148239f9b9880f4678411"};
std::string JournalRecoveredText(std::string_view directory,
                                 std::uint64_t records, std::uint64_t files);
// Warning: recovery found a frame's name taken by another file and wrote
// the frame's files under the next free number.
inline constexpr EntryKind kJournalMoved{kServerPrefix, "journal_moved",
                                         "71c0ca26367848a0ad0be22d6708c05d"};
std::string JournalMovedText(std::string_view taken,
                             const ArchiveNames& written);
// Error: the journal cannot be opened or recovered. With ArchiveSync
// (`archive_sync`) the archive files are then synced per group as without
// it; a stream feed (`stream`), which forwards from the journal, forwards
// nothing.
inline constexpr EntryKind kJournalUnusable{kServerPrefix, "journal_unusable",
                                            "41fc9c9749b94c3aab8a48955074eb42"};
std::string JournalUnusableText(std::string_view directory,
                                std::string_view reason, bool archive_sync,
                                bool stream);
// Error: a flush of the journal failed. `rewritten`: the group was written
// again to a fresh segment (and answered); otherwise its frames wait.
inline constexpr EntryKind kJournalFlushFailed{
    kServerPrefix, "journal_flush_failed", "7f2155e554bd4d7faa7036ecdb2eb90c"};
std::string JournalFlushFailedText(std::string_view reason, bool rewritten);
// Information: the journal is flushed again after failures.
inline constexpr EntryKind kJournalFlushRestored{
    kServerPrefix, "journal_flush_restored",
    "114217ba9f7e442c97bd9b72fe920832"};
std::string JournalFlushRestoredText();
// Error / information: the journal is full; has room again.
inline constexpr EntryKind kJournalFull{kServerPrefix, "journal_full",
                                        "d2136eafbb664e8c9e942927b43e8aac"};
std::string JournalFullText(std::string_view directory, std::uint64_t max_mb);
inline constexpr EntryKind kJournalRoomAgain{
    kServerPrefix, "journal_room_again", "09e7533d1e734e70ae9955bddde1ab9a"};
std::string JournalRoomAgainText();
// The reasons the journal's own failures give (in the entries above).
inline constexpr std::string_view kJournalFullReason = "het journaal is vol";
std::string JournalCheckpointUnreadableReason(std::string_view path);
std::string JournalRecordTooLargeReason(std::size_t bytes);
// A number read back that no run reaches: a damaged journal.
std::string JournalNumberTooHighReason(std::uint64_t number);
// Error / information: a checkpoint (or the next segment) failed; works
// again.
inline constexpr EntryKind kJournalCheckpointFailed{
    kServerPrefix, "journal_checkpoint_failed",
    "3ed03a11e51a4b29a4cb4aeff69d6a4c"};
std::string JournalCheckpointFailedText(std::string_view reason);
inline constexpr EntryKind kJournalCheckpointRestored{
    kServerPrefix, "journal_checkpoint_restored",
    "20e0814ed5884b92852ac9b5d0d6af1d"};
std::string JournalCheckpointRestoredText();
// Information, at stop: the checkpoints of the run and the journal's
// largest size.
inline constexpr EntryKind kJournalFigures{kServerPrefix, "journal_figures",
                                           "e453f9c527ad4c59a014e61e35df0fef"};
std::string JournalFiguresText(std::uint64_t checkpoints, double mean_ms,
                               double max_ms, std::uint64_t max_bytes);

}  // namespace kvx

#endif  // KVX_SERVER_SERVER_TEXTS_H_

/*
 * Builds the operator texts of the archive journal, each one string that starts with the shared
 * server prefix and is joined by Cat from fixed phrases and the caller's values. Counts go in
 * through std::to_string, durations through Milliseconds with one decimal, and sizes in whole
 * megabytes. None of the functions keeps state between calls.
 */
#include "server/journal_texts.h"

#include <cstdio>

#include "core/cat.h"

namespace kvx {
namespace {

// Ends in a space, so every text reads as the prefix followed directly by its verb phrase.
constexpr std::string_view kServer = "Kavero TCP/IP server ";

std::string Milliseconds(double ms) {
  char text[32];
  // Rounds to one decimal, so 12.345 gives "12.3"; snprintf cuts a value too long for the 32-byte
  // buffer short rather than overrunning it.
  std::snprintf(text, sizeof text, "%.1f", ms);
  return text;
}

}  // namespace

std::string JournalRecoveredText(std::string_view directory,
                                 std::uint64_t records, std::uint64_t files) {
  return Cat({kServer, "heeft het journaal in ", directory, " nagelopen: ",
              std::to_string(records), " berichten gecontroleerd, ",
              std::to_string(files), " archiefbestanden teruggezet"});
}

std::string JournalMovedText(std::string_view taken,
                             const ArchiveNames& written) {
  std::string text =
      Cat({kServer, "kon ", taken,
           " niet terugzetten: de naam is in gebruik door een ander "
           "bestand; het bericht is gearchiveerd als ",
           written.raw});
  // Only a frame with a decoded file names a second file; a raw-only frame's text ends at the raw
  // name.
  if (!written.decoded.empty()) text += Cat({" en ", written.decoded});
  return text;
}

std::string JournalUnusableText(std::string_view directory,
                                std::string_view reason) {
  return Cat({kServer, "kan het journaal in ", directory,
              " niet gebruiken: ", reason,
              "; de archiefbestanden worden per groep naar schijf "
              "gesynchroniseerd"});
}

std::string JournalFlushFailedText(std::string_view reason, bool rewritten) {
  // `rewritten` picks the tail: either the group went to a fresh segment, or its messages wait for
  // a retry.
  return Cat({kServer, "kon het journaal niet naar schijf schrijven: ", reason,
              rewritten ? "; de berichten zijn opnieuw geschreven in een "
                          "nieuw segment"
                        : "; de berichten wachten en worden opnieuw "
                          "geprobeerd"});
}

std::string JournalFlushRestoredText() {
  return Cat({kServer, "schrijft het journaal weer naar schijf"});
}

std::string JournalFullText(std::string_view directory, std::uint64_t max_mb) {
  return Cat({kServer, "heeft geen ruimte meer in het journaal in ", directory,
              " (MaxJournalMB ", std::to_string(max_mb),
              "); berichten wachten tot een controlepunt ruimte vrijmaakt"});
}

std::string JournalRoomAgainText() {
  return Cat({kServer, "heeft weer ruimte in het journaal"});
}

std::string JournalCheckpointFailedText(std::string_view reason) {
  return Cat(
      {kServer, "kon geen controlepunt van het journaal maken: ", reason});
}

std::string JournalCheckpointRestoredText() {
  return Cat({kServer, "maakt weer controlepunten van het journaal"});
}

std::string JournalFiguresText(std::uint64_t checkpoints, double mean_ms,
                               double max_ms, std::uint64_t max_bytes) {
  // The shift turns bytes into whole megabytes, rounding down: 5,767,168 bytes (5.5 MB) shows as
  // 5.
  return Cat({kServer, "heeft ", std::to_string(checkpoints),
              " controlepunten van het journaal gemaakt (gemiddeld ",
              Milliseconds(mean_ms), " ms, hoogstens ", Milliseconds(max_ms),
              " ms); het journaal besloeg hoogstens ",
              std::to_string(max_bytes >> 20), " MB"});
}

}  // namespace kvx

/*
 * Builds the Dutch event-log texts of the stream feed. Each text joins kServerPrefix and fixed
 * phrases around the names, counts and reasons passed in, using Cat. Numbers go in through
 * std::to_string, and the arguments are neither checked nor escaped here.
 */
#include "stream/stream_texts.h"

#include "core/cat.h"

namespace kvx {
std::string StreamFoundText(std::string_view name, std::string_view subjects,
                            int replicas) {
  return Cat({kServerPrefix, "stuurt de berichten (", subjects,
              ") naar stroom ", name, " met ", std::to_string(replicas),
              " replica's"});
}

std::string StreamFewReplicasText(std::string_view name,
                                  std::string_view subjects, int replicas) {
  // The forwarder writes this text when the stream it finds has fewer than 3 replicas; the text
  // advises creating the stream with 3.
  return Cat({kServerPrefix, "stuurt de berichten (", subjects,
              ") naar stroom ", name, " met maar ", std::to_string(replicas),
              " replica('s): het verlies van een server kan berichten "
              "kosten; maak de stroom met 3 replica's"});
}

std::string StreamMissingText(std::string_view subjects) {
  return Cat({kServerPrefix, "vindt geen stroom voor de berichten (", subjects,
              "): de servers bewaren ze niet; maak de stroom met "
              "kvx-stream create"});
}

std::string StreamFailingText(std::string_view reason, std::uint64_t pending,
                              bool replicated) {
  // The closing phrase depends on replicated: with it, frames are answered only once the stream
  // holds them; without it, the messages wait in the journal and are tried again.
  return Cat({kServerPrefix, "kan de berichten niet naar de stroom sturen: ",
              reason, "; ", std::to_string(pending),
              replicated ? " berichten wachten; de frames worden pas "
                           "beantwoord als de stroom ze heeft"
                         : " berichten wachten in het journaal en worden "
                           "opnieuw geprobeerd"});
}

std::string StreamRestoredText(std::uint64_t pending) {
  return Cat({kServerPrefix, "stuurt de berichten weer naar de stroom (",
              std::to_string(pending), " berichten wachten nog)"});
}

std::string StreamSettingText(std::string_view setting,
                              std::string_view problem) {
  return Cat(
      {kServerPrefix, "kan de stroom niet gebruiken: ", setting, " ", problem});
}

}  // namespace kvx

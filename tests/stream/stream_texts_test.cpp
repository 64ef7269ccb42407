// The stream feed's texts, byte for byte.
#include "stream/stream_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace kvx {
namespace {

TEST(StreamTextsTest, EveryTextByteForByte) {
  const struct {
    std::string got;
    std::string want;
  } kCases[] = {
      {StreamFoundText("KAVERO", "kavero.>", 3),
       "Kavero TCP/IP server stuurt de berichten (kavero.>) naar stroom "
       "KAVERO met 3 replica's"},
      {StreamFewReplicasText("KAVERO", "kavero.>", 1),
       "Kavero TCP/IP server stuurt de berichten (kavero.>) naar stroom "
       "KAVERO met maar 1 replica('s): het verlies van een server kan "
       "berichten kosten; maak de stroom met 3 replica's"},
      {StreamMissingText("kavero.>"),
       "Kavero TCP/IP server vindt geen stroom voor de berichten (kavero.>): "
       "de servers bewaren ze niet; maak de stroom met kvx-stream create"},
      {StreamFailingText("timeout", 7, true),
       "Kavero TCP/IP server kan de berichten niet naar de stroom sturen: "
       "timeout; 7 berichten wachten; de frames worden pas beantwoord als de "
       "stroom ze heeft"},
      {StreamFailingText("timeout", 7, false),
       "Kavero TCP/IP server kan de berichten niet naar de stroom sturen: "
       "timeout; 7 berichten wachten in het journaal en worden opnieuw "
       "geprobeerd"},
      {StreamRestoredText(2),
       "Kavero TCP/IP server stuurt de berichten weer naar de stroom (2 "
       "berichten wachten nog)"},
      {StreamSettingText("StreamServers", "is empty"),
       "Kavero TCP/IP server kan de stroom niet gebruiken: StreamServers is "
       "empty"},
  };
  for (const auto& c : kCases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kvx

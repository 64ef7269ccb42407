/*
 * Pulls the type and tag attributes out of a message's XML text by plain text search, and builds
 * the two fixed replies, INF and ACK, as CRLF-ended XML lines joined by Cat.
 */
#include "core/message_texts.h"

#include <initializer_list>

#include "core/cat.h"
#include "core/settings.h"

namespace kvx {
namespace {

constexpr std::string_view kTypeMarker = "type=\"";
constexpr std::string_view kTagMarker = "<MSG tag=\"";

// Finds the first occurrence of the marker and returns what follows it up to the next quote, or
// the whole rest when no quote follows; empty when the marker is absent. Example: in <MSG tag="7"
// type="ACK"> the type marker gives ACK.
std::string ExtractAfter(std::string_view message, std::string_view marker) {
  const std::size_t at = message.find(marker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = message.substr(at + marker.size());
  return std::string(rest.substr(0, rest.find('"')));
}

}  // namespace

std::string ExtractMsgType(std::string_view message) {
  return ExtractAfter(message, kTypeMarker);
}

std::string ExtractMsgTag(std::string_view message) {
  return ExtractAfter(message, kTagMarker);
}

// The given receiver is written as Verzender and the sender as Ontvanger, so the reply's roles are
// the received message's reversed; the protocol is fixed as CON_KV.
std::string InfReply(std::string_view tag, std::string_view versie,
                     std::string_view receiver, std::string_view sender) {
  return Cat({"<?xml version=\"1.0\" ?>\r\n", "<MSG tag=\"", tag,
              "\" type=\"INF\" protocol=\"CON_KV\" versie=\"", versie,
              "\">\r\n", "<Verzender>", receiver, "</Verzender>\r\n",
              "<Ontvanger>", sender, "</Ontvanger>\r\n", "<Kavero>\r\n",
              "<KaveroInfo></KaveroInfo>\r\n", "</Kavero>\r\n", "</MSG>\r\n"});
}

// Only the tag comes from the message; protocol, versie, sender and receiver all come from the
// settings.
std::string AckReply(std::string_view tag, const Settings& settings) {
  return Cat({"<?xml version=\"1.0\" ?>\r\n", "<MSG tag=\"", tag,
              "\" type=\"ACK\" protocol=\"", settings.FProtocol, "\" versie=\"",
              settings.FVersie, "\">\r\n", "<Verzender>", settings.FVerzender,
              "</Verzender>\r\n", "<Ontvanger>", settings.FOntvanger,
              "</Ontvanger>\r\n", "</MSG>\r\n"});
}

}  // namespace kvx

/*
 * Builds the reload entry texts by appending the changed setting names and the refusal reasons to
 * their entries' fixed texts.
 */
#include "service/service_texts.h"

namespace kvx {
namespace {

// An empty list adds nothing. Otherwise it adds "; ", then the label, then the names joined by ",
// "; for example {"A","B"} adds "; <label>A, B".
void AppendNames(std::string& out, std::string_view label,
                 const std::vector<std::string_view>& names) {
  if (names.empty()) return;
  out.append("; ").append(label);
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.append(i == 0 ? "" : ", ").append(names[i]);
  }
}

}  // namespace

std::string SettingsReloadedText(const std::vector<std::string_view>& applied,
                                 const std::vector<std::string_view>& restart,
                                 bool tls) {
  std::string text(kSettingsReloaded.text);
  AppendNames(text, "gewijzigd: ", applied);
  AppendNames(text, "pas na een herstart: ", restart);
  // The TLS note takes the place of the "nothing changes" note, which appears only when both lists
  // are empty and there is no TLS.
  if (tls) {
    text +=
        "; TLS certificaat, sleutel en CA opnieuw geladen voor nieuwe "
        "verbindingen";
  } else if (applied.empty() && restart.empty()) {
    text += "; er verandert niets";
  }
  return text;
}

std::string SettingsReloadRefusedText(const std::vector<std::string>& reasons) {
  std::string text(kSettingsReloadRefused.text);
  text += "; de lopende instellingen blijven in gebruik";
  // The first reason follows ": " and each later one follows "; ". With no reasons, only the fixed
  // text and the running-settings note remain.
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    text.append(i == 0 ? ": " : "; ").append(reasons[i]);
  }
  return text;
}

}  // namespace kvx

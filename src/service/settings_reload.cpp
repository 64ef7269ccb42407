/*
 * Sorts the settings that differ in a new reading into those a reload applies and those that wait
 * for a restart, copies only the reloadable ones, and lists why a checked reading must be refused.
 * All of these go by the one list kReloadableSettings.
 */
#include "service/settings_reload.h"

#include <algorithm>
#include <variant>

#include "core/config.h"

namespace kvx {

bool Reloadable(std::string_view element) {
  return std::find(std::begin(kReloadableSettings),
                   std::end(kReloadableSettings),
                   element) != std::end(kReloadableSettings);
}

ReloadChanges CompareForReload(const Settings& running, const Settings& read) {
  ReloadChanges changes;
  for (std::string_view name : DifferingSettings(running, read)) {
    (Reloadable(name) ? changes.applied : changes.need_restart).push_back(name);
  }
  return changes;
}

void AssignReloadable(Settings& to, const Settings& from) {
  for (const SettingSpec& spec : kSettingSpecs) {
    if (!Reloadable(spec.element)) continue;
    // spec.field is a variant of member pointers; the generic lambda copies the one member it
    // holds, whatever that member's type.
    std::visit([&](auto field) { to.*field = from.*field; }, spec.field);
  }
}

std::vector<std::string> ReloadRefusals(const ConfigCheck& check) {
  std::vector<std::string> reasons;
  if (check.from_template) {
    // A start would write the template; a reload writes nothing.
    reasons.push_back(check.config_path + " is missing");
  }
  for (const Finding& f : check.findings) {
    if (f.severity != Finding::kError) continue;
    reasons.push_back(f.setting.empty() ? f.text : f.setting + ": " + f.text);
  }
  return reasons;
}

}  // namespace kvx

/*
 * Turns a setting's value into text by visiting the member pointer its spec holds, with one
 * overload per field type.
 */
#include "core/settings.h"

namespace kvx {

std::string SettingText(const Settings& settings, const SettingSpec& spec) {
  struct Text {
    const Settings& s;
    std::string operator()(std::string Settings::*f) const { return s.*f; }
    std::string operator()(bool Settings::*f) const {
      return s.*f ? "True" : "False";
    }
    std::string operator()(std::int32_t Settings::*f) const {
      return std::to_string(s.*f);
    }
  };
  return std::visit(Text{settings}, spec.field);
}

}  // namespace kvx

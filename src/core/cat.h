// Joins the parts of a text in one allocation's worth of appends.
#ifndef KVX_CORE_CAT_H_
#define KVX_CORE_CAT_H_

#include <initializer_list>
#include <string>
#include <string_view>

namespace kvx {

inline std::string Cat(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : parts) text += part;
  return text;
}

}  // namespace kvx

#endif  // KVX_CORE_CAT_H_

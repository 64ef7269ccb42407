// The configuration test's report for a terminal.
#ifndef KVX_SERVICE_CONFIG_REPORT_H_
#define KVX_SERVICE_CONFIG_REPORT_H_

#include <string>

#include "service/config_check.h"

namespace kvx {

// The report in UTF-8: every setting with its effective value (secrets not
// shown) and where it came from, then the findings and the verdict.
// `silent`: only the errors and the verdict, and nothing when it serves.
std::string RenderCheck(const ConfigCheck& check, bool silent);

}  // namespace kvx

#endif  // KVX_SERVICE_CONFIG_REPORT_H_

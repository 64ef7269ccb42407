// What one small segment costs the service while a connection holds a large
// buffer that makes no whole frame: the ReceiveTimeout bookkeeping, among
// others, must not look at the whole buffer for every read.
#ifndef KVX_BENCH_TRICKLE_H_
#define KVX_BENCH_TRICKLE_H_

#include <sys/types.h>

#include "load_client.h"

namespace kvx::bench {

struct TrickleFigures {
  bool ok = false;
  int segments = 0;
  double cpu_us_per_segment = 0;  // the service's user + system time
};

// Parks 15 MiB (a SOH, then no EOT) on one connection, then sends
// `segments` one-byte segments about 300 µs apart and measures the service
// process `pid` meanwhile.
TrickleFigures MeasureTrickle(const Target& target, pid_t pid, int segments);

}  // namespace kvx::bench

#endif  // KVX_BENCH_TRICKLE_H_

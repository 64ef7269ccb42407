/*
 * Measures the service's CPU cost per small segment: one connection parks 15 MiB that starts with
 * 0x01 and carries no frame end, then sends one-byte segments, and the service's CPU time is
 * sampled around them. Any thrown error is printed and leaves ok false.
 */
#include "trickle.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/tcp_client.h"
#include "process_probe.h"
#include "tls_load.h"

namespace kvx::bench {

TrickleFigures MeasureTrickle(const Target& target, pid_t pid, int segments) {
  TrickleFigures f;
  try {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(60);
    TcpClient client;
    ConnectWhenListening(client, target, deadline);
    std::string parked(15 * 1024 * 1024, 'x');
    parked[0] = '\x01';
    client.SendAll(parked, deadline);
    // The service reads the parked bytes before the window opens.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const ProcessSample a = SampleProcess(pid);
    for (int i = 0; i < segments; ++i) {
      client.SendAll("x", deadline);
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    // Gives the service time to take in the last segments before the second sample.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const ProcessSample b = SampleProcess(pid);
    f.ok = a.ok && b.ok;
    f.segments = segments;
    // 0.05 s of CPU over 1000 segments gives 50 us per segment.
    f.cpu_us_per_segment = 1e6 * (b.cpu_seconds - a.cpu_seconds) / segments;
    std::printf(
        "trickle: %d one-byte segments behind 15 MiB parked: service CPU "
        "%.1f us per segment\n",
        segments, f.cpu_us_per_segment);
  } catch (const std::exception& e) {
    std::printf("trickle: %s\n", e.what());
  }
  return f;
}

}  // namespace kvx::bench

// ring_memory: the heap the event ring holds for 10,000 typical log events (the service's
// EventRing with its default bounds). The events themselves are released after each append,
// as the service releases them once the job log lets them go, so what stays is the ring's.
//
//   ring_memory [EVENTS=10000] [MESSAGE_BYTES=80]
//
// Prints "events N kept K ring_bytes B heap_kib H per_event_bytes P": heap growth from
// mallinfo2 before the first append to after the last.
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/events/event.h"
#include "internal/events/ring.h"

int main(int argc, char** argv) {
  using namespace korvane;
  const long events = argc > 1 ? std::atol(argv[1]) : 10000;
  const std::size_t message_bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 80;
  // A line as a build prints it: a step counter and text, printable ASCII.
  auto message = [&](long i) {
    std::string m = "#" + std::to_string(i) + " [builder 3/7] RUN pip install -r requirements.txt ";
    while (m.size() < message_bytes) m += "collecting package-" + std::to_string(i % 97) + " ";
    m.resize(message_bytes);
    return m;
  };
  malloc_trim(0);
  const std::size_t before = mallinfo2().uordblks;
  auto ring = std::make_unique<events::EventRing>();
  std::vector<events::EventPtr> batch;
  for (long i = 0; i < events;) {
    for (int k = 0; k < 64 && i < events; ++k, ++i) {
      batch.push_back(events::MakeLogEvent(1, message(i), "stream", "stdout"));
    }
    ring->Append(batch);
    batch.clear();
  }
  batch.shrink_to_fit();
  const std::size_t after = mallinfo2().uordblks;
  const double heap = static_cast<double>(after - before);
  std::printf("events %ld kept %zu ring_bytes %zu heap_kib %.1f per_event_bytes %.1f\n", events,
              ring->Size(), ring->Bytes(), heap / 1024, heap / static_cast<double>(ring->Size()));
  return 0;
}

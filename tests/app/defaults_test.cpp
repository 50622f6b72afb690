// The product's timing and size defaults as the program's services get them
// (every other suite shortens them): read from the values the code uses.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "dl/manager.h"
#include "net/http.h"
#include "p2p/engine.h"

namespace zp {
namespace {

using namespace std::chrono_literals;

// Default-constructs the three settings structs, so what is compared is each member's own initial
// value. A default changed on purpose fails here until its row is changed with it.
TEST(ProductDefaults, AsShipped) {
  const p2p::Tuning stream;
  const dl::Tuning downloads;
  const net::Limits loopback;
  struct Row {
    const char* what;
    // One type serves all rows: bools compare as 1 or 0, durations as bare counts. count() drops
    // the unit, so each wanted duration is first converted to milliseconds: 75s becomes 75000. A
    // member stored in another unit would fail even for the same length of time. The scale is
    // multiplied before the cast, so 0.5 would show as 500 and not be cut to 0.
    long long got, want;
  } rows[] = {
      {"stream: wait for a torrent's metadata (ms)", stream.metadataWait.count(),
       std::chrono::milliseconds(75s).count()},
      {"stream: readahead (bytes)", p2p::kReadahead, 16ll * 1024 * 1024},
      {"stream: a read waits for peers at most (ms)", stream.stallLimit.count(),
       std::chrono::milliseconds(60s).count()},
      {"stream: free space looked at every (ms)", stream.spaceTick.count(), std::chrono::milliseconds(4s).count()},
      {"stream: DHT and local peer discovery", stream.discovery, true},
      {"downloads: retry waits scaled by (x1000)", static_cast<long long>(downloads.waitScale * 1000), 1000},
      {"downloads: body watchdog (ms)", downloads.idle.count(), std::chrono::milliseconds(60s).count()},
      {"downloads: response headers (ms)", downloads.headers.count(), std::chrono::milliseconds(45s).count()},
      {"downloads: TLS handshake (ms)", downloads.tls.count(), std::chrono::milliseconds(20s).count()},
      {"downloads: index written at most every (ms)", downloads.saveEvery.count(),
       std::chrono::milliseconds(5s).count()},
      {"downloads: a whole subtitle request (ms)", downloads.subsLimit.count(), std::chrono::milliseconds(30s).count()},
      {"downloads: trusts the system's certificates", downloads.caFile.empty(), true},
      {"loopback: request headers read within (ms)", loopback.header.count(), std::chrono::milliseconds(10s).count()},
      {"loopback: idle connection kept (ms)", loopback.idle.count(), std::chrono::milliseconds(30s).count()},
      {"loopback: connections at once", static_cast<long long>(loopback.maxConns), 64},
  };
  // EXPECT rather than ASSERT, so one run reports every default that differs, each with its label.
  for (const Row& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
}

}  // namespace
}  // namespace zp

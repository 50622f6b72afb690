// The download manager alone, for bench/dl_bench.sh: downloads one address
// into a folder of its own and reports the time, then keeps the finished
// file on its loopback file server until standard input ends.
//
//   zp_dl_bench DIR URL
//
// Prints "done SECONDS BYTES RECEIVED_SECONDS" (the time from Start to
// "done", the size, the time from Start to the last byte) and then the
// playback URL, each on a line of its own; "failed MESSAGE" on failure.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "dl/manager.h"

using namespace std::chrono;

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: zp_dl_bench DIR URL\n");
    return 2;
  }
  const std::string dir = argv[1];
  auto m = zp::dl::Manager::New(dir, dir + "/downloads.json");
  if (!m.ok()) {
    std::printf("failed %s\n", m.error().message().c_str());
    return 1;
  }
  auto& mgr = m.value();
  const auto t0 = steady_clock::now();
  auto id = mgr->Start(nlohmann::json{{"url", argv[2]}, {"file", "video.mkv"}}.dump());
  if (!id.ok()) {
    std::printf("failed %s\n", id.error().message().c_str());
    return 1;
  }
  // The page polls the catalogue; here a short poll keeps the times exact.
  // The last byte's arrival is noted apart from "done", which also waits for
  // the file to reach the disk and for the rename.
  double bytesAt = 0;
  for (;;) {
    auto it = mgr->get(id.value());
    if (!it) {
      std::printf("failed the item disappeared\n");
      return 1;
    }
    const double s = duration<double>(steady_clock::now() - t0).count();
    if (bytesAt == 0 && it->Size > 0 && it->Got >= it->Size) bytesAt = s;
    if (it->State == "done") {
      if (bytesAt == 0) bytesAt = s;
      std::printf("done %.6f %lld %.6f\n", s, static_cast<long long>(it->Got), bytesAt);
      break;
    }
    if (it->State == "failed" || it->State == "paused") {
      std::printf("failed %s\n", it->Err.c_str());
      return 1;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  auto url = mgr->URL(id.value());
  if (!url.ok()) {
    std::printf("failed %s\n", url.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", url.value().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  mgr->Close();
  return 0;
}

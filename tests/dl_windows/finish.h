// The Windows download suites wait for a download to end this one way.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "dl/manager.h"

namespace zp::dl {

// The item once it is done or failed, or as it stands after two minutes
// (nullopt when it is gone).
inline std::optional<Item> finish(Manager& m, const std::string& id) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    auto it = m.get(id);
    if (!it || it->State == "done" || it->State == "failed") return it;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return m.get(id);
}

}  // namespace zp::dl

// Placeholder until the mapper lands: every load fails.
#include "webview2/loader/memory_module.h"

namespace zp::pe {

struct MemoryModule::State {};

MemoryModule::MemoryModule(std::unique_ptr<State> s) : s_(std::move(s)) {}
MemoryModule::~MemoryModule() = default;

Result<std::unique_ptr<MemoryModule>> MemoryModule::load(std::span<const unsigned char>) {
  return Error("the in-memory loader is not built yet");
}

Result<void*> MemoryModule::proc(std::string_view) const { return Error("no module"); }
Result<void*> MemoryModule::proc(uint16_t) const { return Error("no module"); }
void* MemoryModule::base() const { return nullptr; }

}  // namespace zp::pe

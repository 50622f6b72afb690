// Loads a 64-bit Windows DLL from a byte buffer instead of a file: the image
// is mapped, relocated, bound to its imports, initialised (TLS callbacks,
// exception tables, DllMain) and protected like the system loader would do.
// The module is not known to the system: GetModuleHandle does not find it and
// it receives no thread attach/detach notifications.
//
// Static thread-local data is refused. The system gives each thread one
// block per image it loaded, reached through an index it writes into the
// image; documented calls cannot add a block for an image it does not know,
// for threads that exist and threads to come. Such an image mapped anyway
// reads and writes the block of index 0, the program's own, and runs
// half-initialised. (MinGW images keep their thread-locals elsewhere, but
// their C runtime still declares a few marker bytes of template: refused too.)
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "base/error.h"

namespace zp::pe {

// The start of the error an image with static thread-local data gets.
inline constexpr std::string_view kStaticTlsRefused =
    "the image has static thread-local data, which a library mapped from memory cannot be given";

class MemoryModule {
 public:
  // Maps the image; a malformed image, a missing import or a DllMain that
  // refuses ends in an error and leaves nothing behind.
  static Result<std::unique_ptr<MemoryModule>> load(std::span<const unsigned char> image);

  // Detaches (DllMain with DLL_PROCESS_DETACH) and frees the mapping.
  ~MemoryModule();
  MemoryModule(const MemoryModule&) = delete;
  MemoryModule& operator=(const MemoryModule&) = delete;

  // An exported function or variable by name; a forwarded export ("DLL.Name"
  // or "DLL.#7") is followed into the library it names.
  Result<void*> proc(std::string_view name) const;
  Result<void*> proc(uint16_t ordinal) const;

  // Where the image lives (its HMODULE-like handle).
  void* base() const;

  struct State;

 private:
  explicit MemoryModule(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zp::pe

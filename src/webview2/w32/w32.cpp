/*
 * Turns COM results into what the host uses: errors naming the failed call, and UTF-8 text from
 * runtime strings.
 */
#include "webview2/w32/w32.h"

#include "base/format.h"
#include "base/log.h"
#include "base/win.h"

namespace zp::w32 {

Error CheckHRESULT(HRESULT hr, std::string_view call) {
  if (SUCCEEDED(hr)) return {};
  return Error(std::string(call) + ": " + win::errorText(static_cast<DWORD>(hr)) +
               format(" (HRESULT 0x%08X)", static_cast<uint32_t>(hr)));
}

HRESULT EnterApartment() {
  // S_FALSE, for a thread already in this apartment, counts as success and is not logged.
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) log::printf("Warning: CoInitializeEx call failed: E=%08x", static_cast<uint32_t>(hr));
  return hr;
}

std::string CoTaskString::text() const {
  if (!p_) return {};
  return win::narrow(p_);
}

}  // namespace zp::w32

#include "webview2/w32/w32.h"

#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/log.h"
#include "base/win.h"

namespace zp::w32 {

namespace {
constexpr std::string_view kStatusTag = " (HRESULT 0x";
}

Error CheckHRESULT(HRESULT hr, std::string_view call) {
  if (!Failed(hr)) return {};
  return Error(std::string(call) + ": " + win::errorText(static_cast<DWORD>(hr)) +
               format("%s%08X)", kStatusTag, static_cast<uint32_t>(hr)));
}

HRESULT StatusOf(const Error& err) {
  if (!err) return S_OK;
  const std::string& m = err.message();
  const size_t at = m.rfind(kStatusTag);
  if (at == std::string::npos) return E_FAIL;
  return static_cast<HRESULT>(std::strtoul(m.c_str() + at + kStatusTag.size(), nullptr, 16));
}

HRESULT EnterApartment() {
  const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (Failed(hr)) log::printf("Warning: CoInitializeEx call failed: E=%08x", static_cast<uint32_t>(hr));
  return hr;
}

std::string CoTaskString::text() const {
  if (!p_) return {};
  return win::narrow(p_);
}

}  // namespace zp::w32

// A fixed-version runtime's browser library as Microsoft's loader reaches it:
// the one export it calls, refusing to start a browser.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateWebViewEnvironmentWithOptionsInternal(...) {
  return E_NOTIMPL;
}

// zp_setup.dll: what the installers need beyond their own tools. The NSIS
// installer calls SetShortcutAppId through its System plug-in; the MSI runs
// MsiSetShortcutAppId as a deferred custom action.
#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shobjidl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "setup/lnk.h"
#include "webview2/w32/w32.h"

namespace {

using zp::w32::ComRef;

// The id as the system's shell link reports it; nothing when it cannot say.
std::wstring systemAppId(const wchar_t* link) {
  ComRef<IShellLinkW> sl;
  ComRef<IPersistFile> pf;
  ComRef<IPropertyStore> ps;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(sl.out()))) ||
      FAILED(sl->QueryInterface(IID_PPV_ARGS(pf.out()))) || FAILED(pf->Load(link, STGM_READ)) ||
      FAILED(sl->QueryInterface(IID_PPV_ARGS(ps.out()))))
    return {};
  PROPVARIANT v;
  PropVariantInit(&v);
  std::wstring id;
  if (SUCCEEDED(ps->GetValue(PKEY_AppUserModel_ID, &v)) && v.vt == VT_LPWSTR && v.pwszVal) id = v.pwszVal;
  PropVariantClear(&v);
  return id;
}

// Through the system's shell link, as Windows keeps it.
HRESULT setThroughSystem(const wchar_t* link, const wchar_t* appId) {
  ComRef<IShellLinkW> sl;
  ComRef<IPersistFile> pf;
  ComRef<IPropertyStore> ps;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(sl.out()));
  if (SUCCEEDED(hr)) hr = sl->QueryInterface(IID_PPV_ARGS(pf.out()));
  if (SUCCEEDED(hr)) hr = pf->Load(link, STGM_READWRITE);
  if (SUCCEEDED(hr)) hr = sl->QueryInterface(IID_PPV_ARGS(ps.out()));
  PROPVARIANT v;
  if (SUCCEEDED(hr)) hr = InitPropVariantFromString(appId, &v);
  if (FAILED(hr)) return hr;
  hr = ps->SetValue(PKEY_AppUserModel_ID, v);
  PropVariantClear(&v);
  if (SUCCEEDED(hr)) hr = ps->Commit();
  if (SUCCEEDED(hr)) hr = pf->Save(link, TRUE);
  return hr;
}

// Into the file's property store block, where the system's shell link keeps
// no properties.
HRESULT setInFile(const wchar_t* link, const wchar_t* appId) {
  std::string bytes;
  {
    std::ifstream in(std::filesystem::path(link), std::ios::binary);
    if (!in) return HRESULT_FROM_WIN32(ERROR_OPEN_FAILED);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::u16string id(reinterpret_cast<const char16_t*>(appId));
  auto changed = zp::setup::withAppUserModelId(bytes, id);
  if (!changed.ok()) return HRESULT_FROM_WIN32(ERROR_BAD_FORMAT);
  const std::wstring tmp = std::wstring(link) + L".tmp";
  {
    std::ofstream out(std::filesystem::path(tmp), std::ios::binary | std::ios::trunc);
    out.write(changed.value().data(), static_cast<std::streamsize>(changed.value().size()));
    if (!out.flush()) return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  }
  if (!MoveFileExW(tmp.c_str(), link, MOVEFILE_REPLACE_EXISTING)) {
    const DWORD e = GetLastError();
    DeleteFileW(tmp.c_str());
    return HRESULT_FROM_WIN32(e);
  }
  return S_OK;
}

}  // namespace

// Gives the shortcut the application user model id, so the program's window
// groups with it on the taskbar; S_OK once the id is in the file.
extern "C" __declspec(dllexport) HRESULT __stdcall SetShortcutAppId(const wchar_t* link, const wchar_t* appId) {
  if (!link || !appId || !*appId) return E_INVALIDARG;
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HRESULT hr = setThroughSystem(link, appId);
  if (systemAppId(link) != appId) hr = setInFile(link, appId);
  if (SUCCEEDED(init)) CoUninitialize();
  return hr;
}

// The custom action: its data is "<app id>;<shortcut path>".
extern "C" __declspec(dllexport) UINT __stdcall MsiSetShortcutAppId(MSIHANDLE install) {
  DWORD n = 0;
  wchar_t empty[1] = L"";
  if (MsiGetPropertyW(install, L"CustomActionData", empty, &n) != ERROR_MORE_DATA) return ERROR_INSTALL_FAILURE;
  std::wstring data(++n, L'\0');
  if (MsiGetPropertyW(install, L"CustomActionData", data.data(), &n) != ERROR_SUCCESS) return ERROR_INSTALL_FAILURE;
  data.resize(n);
  const size_t split = data.find(L';');
  if (split == std::wstring::npos) return ERROR_INSTALL_FAILURE;
  const std::wstring appId = data.substr(0, split), link = data.substr(split + 1);
  return SUCCEEDED(SetShortcutAppId(link.c_str(), appId.c_str())) ? ERROR_SUCCESS : ERROR_INSTALL_FAILURE;
}

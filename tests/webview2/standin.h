// The stand-in runtime as the tests see it: the WebView2Loader.dll next to the
// test program (the one the program's loader finds on disk), its control
// functions resolved by name.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "webview2/standin/control.h"

namespace zp::test {

// Binds the control functions of the loaded WebView2Loader.dll to members typed from control.h and
// turns its count-then-copy calls into vectors. Members are initialised in declaration order, so
// lib must stay first: fn looks each name up in it. A name the library does not export becomes a
// test failure while the object is being built and leaves a null member behind. Tests share one
// object through standin(), so the configuration and records they see are shared too until
// StandinControl_Reset is called.
struct Standin {
  HMODULE lib = LoadLibraryW(L"WebView2Loader.dll");
  template <class F>
  F fn(const char* name) const {
    auto* p = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(lib, name)));
    if (!p) ADD_FAILURE() << "the stand-in lacks " << name;
    return p;
  }
// One argument gives the member name, the pointer type and the export string, so the three cannot
// drift apart: StandinControl_Reset gets type StandinControl_Reset_t and is looked up as
// "StandinControl_Reset".
#define ZP_STANDIN(name) name##_t name = fn<name##_t>(#name)
  ZP_STANDIN(StandinControl_Reset);
  ZP_STANDIN(StandinControl_SetVersion);
  ZP_STANDIN(StandinControl_FailEnvironmentCall);
  ZP_STANDIN(StandinControl_CompleteEnvironment);
  ZP_STANDIN(StandinControl_FailControllerCall);
  ZP_STANDIN(StandinControl_CompleteController);
  ZP_STANDIN(StandinControl_DelayController);
  ZP_STANDIN(StandinControl_SupportController2);
  ZP_STANDIN(StandinControl_FailSettings);
  ZP_STANDIN(StandinControl_FailScript);
  ZP_STANDIN(StandinControl_FailVersion);
  ZP_STANDIN(StandinControl_RecordCount);
  ZP_STANDIN(StandinControl_Record);
  ZP_STANDIN(StandinControl_Strings);
  ZP_STANDIN(StandinControl_Setting);
  ZP_STANDIN(StandinControl_SettingValue);
  ZP_STANDIN(StandinControl_Registered);
  ZP_STANDIN(StandinControl_Bounds);
  ZP_STANDIN(StandinControl_Counter);
  ZP_STANDIN(StandinControl_Refs);
  ZP_STANDIN(StandinControl_PostWebMessage);
  ZP_STANDIN(StandinControl_PostWebMessageFrom);
  ZP_STANDIN(StandinControl_RequestPermission);
  ZP_STANDIN(StandinControl_RequestPermissionFrom);
  ZP_STANDIN(StandinControl_PageNavigate);
  ZP_STANDIN(StandinControl_PressKey);
  ZP_STANDIN(StandinControl_NewWindow);
  ZP_STANDIN(StandinControl_NewWindowBy);
  ZP_STANDIN(StandinControl_FullScreen);
  ZP_STANDIN(StandinControl_ProcessFailed);
  ZP_STANDIN(StandinControl_View);
  ZP_STANDIN(StandinControl_Colour);
#undef ZP_STANDIN

  // Every entry of a record list, as UTF-16.
  std::vector<std::wstring> records(const char* list) const {
    std::vector<std::wstring> out;
    for (int i = 0, n = StandinControl_RecordCount(list); i < n; ++i) {
      // With a null buffer the call only answers the length, without a terminator. For "abc" that
      // is 3, so the buffer takes 4 units and is cut back to 3 after the copy.
      const int len = StandinControl_Record(list, i, nullptr, 0);
      std::wstring s(static_cast<size_t>(len) + 1, L'\0');
      StandinControl_Record(list, i, s.data(), len + 1);
      s.resize(static_cast<size_t>(len));
      out.push_back(std::move(s));
    }
    return out;
  }
  // The strings handed to the program since the last reset.
  std::vector<void*> strings() const {
    // The first call has no room to copy and only answers the count. The pointers belong to the
    // program, which may already have freed them, so compare them rather than read through them.
    std::vector<void*> out(static_cast<size_t>(StandinControl_Strings(nullptr, 0)));
    StandinControl_Strings(out.data(), static_cast<int>(out.size()));
    return out;
  }
  std::wstring last(const char* list) const {
    auto r = records(list);
    return r.empty() ? L"<none>" : r.back();
  }
};

// Loads the library on first use, inside the first test that asks, so that failures from fn are
// reported in a running test.
inline Standin& standin() {
  static Standin s;
  return s;
}

}  // namespace zp::test

// The control API of the stand-in WebView2 runtime (WebView2Loader.dll built
// by the project for tests). Tests reach these functions with GetProcAddress
// on the loaded library; every one of them runs on the UI thread, which owns
// the stand-in's objects. Events are delivered synchronously to the handlers
// the program registered on the most recently created web view.
//
// The runtime needs its caller in a single-threaded apartment:
// CreateCoreWebView2EnvironmentWithOptions refuses any other caller
// (CO_E_NOTINITIALIZED when the thread has no apartment, RPC_E_CHANGED_MODE
// in a multithreaded one).
#pragma once

#include <windows.h>

extern "C" {

// Forgets the configuration and the records (objects handed out stay valid).
typedef void(__cdecl* StandinControl_Reset_t)(void);
// The version GetAvailableCoreWebView2BrowserVersionString reports; null: no
// runtime installed (both loader functions answer 0x80070002).
typedef void(__cdecl* StandinControl_SetVersion_t)(const wchar_t* version);
// CreateCoreWebView2EnvironmentWithOptions returns this failure itself.
typedef void(__cdecl* StandinControl_FailEnvironmentCall_t)(HRESULT hr);
// The environment completion gets this status, with or without an environment.
typedef void(__cdecl* StandinControl_CompleteEnvironment_t)(HRESULT hr, int withEnvironment);
// CreateCoreWebView2Controller returns this failure itself.
typedef void(__cdecl* StandinControl_FailControllerCall_t)(HRESULT hr);
// The controller completion gets this status, with or without a controller.
typedef void(__cdecl* StandinControl_CompleteController_t)(HRESULT hr, int withController);
// The controller completes only once its parent window is gone.
typedef void(__cdecl* StandinControl_DelayController_t)(int on);
// get_Settings fails with the first status, every settings put_ with the
// second (S_OK: succeeds).
typedef void(__cdecl* StandinControl_FailSettings_t)(HRESULT getSettings, HRESULT put);
// Whether the controller answers QueryInterface for ICoreWebView2Controller2.
typedef void(__cdecl* StandinControl_SupportController2_t)(int on);
// The document-start script of this number (from 0, counted since the
// reset) is answered with hr instead of being accepted.
typedef void(__cdecl* StandinControl_FailScript_t)(int which, HRESULT hr);
// GetAvailableCoreWebView2BrowserVersionString fails with hr (S_OK: answers).
typedef void(__cdecl* StandinControl_FailVersion_t)(HRESULT hr);

// Records: "userdata" (user data folders asked for), "navigate" (the
// program's Navigate calls), "init" (document-start scripts as they are
// added), "document" (for each navigation that goes ahead, the scripts the
// new document runs: those accepted by then, joined by U+001E), "cancelled"
// (addresses of navigations a NavigationStarting handler cancelled), "exec"
// (executed scripts), "postback" (messages posted to the page),
// "unexpected" (calls of slots the program should not use, as
// "object:slot", a handler that breaks COM's rules, a call after Close).
// The program's Navigate runs later, from the message loop, as the
// runtime's does: NavigationStarting, then (unless cancelled) the new
// document with ContentLoading, then NavigationCompleted.
// Count, and entry i copied into buf (UTF-16); the entry's length, or -1 when
// there is none.
typedef int(__cdecl* StandinControl_RecordCount_t)(const char* list);
typedef int(__cdecl* StandinControl_Record_t)(const char* list, int index, wchar_t* buf, int cap);
// The strings handed to the program (CoTaskMemAlloc'ed, the program's to
// free): how many, and the first cap of them copied into out.
typedef int(__cdecl* StandinControl_Strings_t)(void** out, int cap);
// The value last put into the settings slot (4, 6, ..., 20); -1 when never put.
typedef int(__cdecl* StandinControl_Setting_t)(int putSlot);
// The setting of that put slot as the browser now has it (its default when
// never put: every one on); -1 without a web view.
typedef int(__cdecl* StandinControl_SettingValue_t)(int putSlot);
// Handlers registered on the latest web view now; -1 without one.
typedef long long(__cdecl* StandinControl_Registered_t)(void);
// The controller's bounds; 0 when there is no controller.
typedef int(__cdecl* StandinControl_Bounds_t)(RECT* bounds);
// Counters: "environments", "controllers", "focus", "focusReason", "notify",
// "reload", "overReleases", "settingPuts" (calls of any settings put_),
// "background" (last colour, A lowest byte), "add:<event>" and
// "remove:<event>" for registrations (WebMessageReceived,
// PermissionRequested, NavigationCompleted, AcceleratorKeyPressed,
// ProcessFailed, NewWindowRequested, ContainsFullScreenElementChanged),
// "handlersHeld" (references the stand-in holds on the program's handlers
// now), "handlersFreed" (handlers whose last reference it gave back),
// "closes" (controller Close calls) and "handlersAtClose" (registrations the
// program left for Close to drop).
typedef long long(__cdecl* StandinControl_Counter_t)(const char* name);
// COM references held on the latest "environment", "controller", "webview",
// "settings", or on all event arguments together ("args").
typedef long(__cdecl* StandinControl_Refs_t)(const char* object);

// Events. Each returns what the program's handlers did.
// The number of handlers called. Sent by the document shown now, or by the
// document at source.
typedef int(__cdecl* StandinControl_PostWebMessage_t)(const wchar_t* text, int asString);
typedef int(__cdecl* StandinControl_PostWebMessageFrom_t)(const wchar_t* source, const wchar_t* text, int asString);
// The state put, or -1 when none was. Asked by the document shown now, or by
// the document at uri.
typedef int(__cdecl* StandinControl_RequestPermission_t)(int kind);
typedef int(__cdecl* StandinControl_RequestPermissionFrom_t)(int kind, const wchar_t* uri);
// A top-level navigation of the page's own (a link, a script, a redirect),
// run at once: 1 when a handler cancelled it, 0 when the new document came,
// -1 without a web view.
typedef int(__cdecl* StandinControl_PageNavigate_t)(const wchar_t* uri, int userInitiated);
// 1 or 0 as put into Handled, -1 when untouched.
typedef int(__cdecl* StandinControl_PressKey_t)(int kind, unsigned vkey, int wasKeyDown);
typedef int(__cdecl* StandinControl_NewWindow_t)(const wchar_t* uri);  // the user asked for it
typedef int(__cdecl* StandinControl_NewWindowBy_t)(const wchar_t* uri, int userInitiated);
typedef int(__cdecl* StandinControl_FullScreen_t)(int on);
typedef int(__cdecl* StandinControl_ProcessFailed_t)(int kind);
// Navigate also raises NavigationCompleted, later, from the message loop.
// How the library was brought in: 1 when its own TLS callback ran, plus 2 when
// a C++ exception thrown inside it for v (0 or more) was caught there.
typedef int(__cdecl* StandinControl_Loaded_t)(int v);
// The child window the stand-in paints in, and its colour (a COLORREF).
typedef HWND(__cdecl* StandinControl_View_t)(void);
typedef COLORREF(__cdecl* StandinControl_Colour_t)(void);
}

// The WebView2 COM interfaces the embedding calls and implements, declared
// from the runtime's published vtable layout (no SDK header is used). Only
// the slot order and the signatures matter to the runtime; members the
// program never calls keep their slot with a loose signature.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>

namespace zp::edge {

// What an add_ method hands back and the matching remove_ method takes. The program only stores
// the value, as Chromium::Registration does beside the remove function it belongs to; the number
// itself has no meaning outside the runtime. It goes by value, so the struct must stay exactly
// eight bytes.
struct EventToken {
  int64_t value;
};

using MoveFocusReason = int32_t;  // 0 programmatic, 1 next, 2 previous
using PermissionKind = int32_t;   // 6 clipboard read
using PermissionState = int32_t;  // 0 default, 1 allow, 2 deny
using KeyEventKind = int32_t;     // 0 key down, 1 key up, 2 system key down, 3 system key up
using ProcessFailedKind = int32_t;

// A key for Chromium::permissions, whose entries pair a kind such as this with one of the states
// below.
inline constexpr PermissionKind kPermissionClipboardRead = 6;
inline constexpr PermissionState kPermissionDefault = 0;
inline constexpr PermissionState kPermissionAllow = 1;
// The accelerator event reports releases as well as presses, so code that ignores the kind would
// act twice for one keystroke. The two down kinds, 0 and 2, are the presses.
inline constexpr KeyEventKind kKeyDown = 0;
// A press made while Alt is held arrives as this kind, not as kKeyDown, so a shortcut such as
// Alt+F4 is seen only by code that accepts both.
inline constexpr KeyEventKind kSystemKeyDown = 2;

// Filled in by the runtime through a pointer, so order and widths must match its own layout. The
// flags are BOOL, four bytes each; a C++ bool would take one byte and move the fields after it.
struct PhysicalKeyStatus {
  UINT32 RepeatCount;
  UINT32 ScanCode;
  BOOL IsExtendedKey;
  BOOL IsMenuKeyDown;
  BOOL WasKeyDown;
  BOOL IsKeyReleased;
};
// Six fields of four bytes make 24. With a smaller struct the runtime would write past the end of
// the caller's variable.
static_assert(sizeof(PhysicalKeyStatus) == 24);

// Four bytes A, R, G, B; by value it travels in one register, A lowest.
struct Color {
  // Declaration order is memory order: A=255, R=1, G=2, B=3 lies in memory as FF 01 02 03 and
  // reads as 0x030201FF on a little-endian machine. A COLORREF has red in its lowest byte instead,
  // so the two cannot be copied bit for bit.
  BYTE A, R, G, B;
};
// Passing by value relies on this size: a padded or larger struct would be handed over differently
// from what the runtime's method expects.
static_assert(sizeof(Color) == 4);

// Interface ids of the handlers the program implements.
inline constexpr GUID kEnvironmentCompletedHandlerIID = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// ComHandler::QueryInterface compares the requested id with the one given to its constructor, so a
// wrong digit here makes a handler answer E_NOINTERFACE for its own interface. The compiler cannot
// notice that, nor a handler built with another handler's id.
inline constexpr GUID kControllerCompletedHandlerIID = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kAddScriptCompletedHandlerIID = {
    0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
// This id and the event ids after it share one C++ type, ICoreWebView2EventHandler. The id given
// to an eventHandler object is therefore all that tells the runtime which event it can serve.
inline constexpr GUID kWebMessageReceivedHandlerIID = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kPermissionRequestedHandlerIID = {
    0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
// Not part of the events table below, because this event is registered on the controller and not
// on ICoreWebView2. The code that subscribes has to name this id itself.
inline constexpr GUID kAcceleratorKeyPressedHandlerIID = {
    0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};
inline constexpr GUID kNavigationCompletedHandlerIID = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID kProcessFailedHandlerIID = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID kNewWindowRequestedHandlerIID = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kFullScreenChangedHandlerIID = {
    0xe45d98b1, 0xafef, 0x45be, {0x8b, 0xaf, 0x6c, 0x77, 0x28, 0x86, 0x7f, 0x73}};
inline constexpr GUID kNavigationStartingHandlerIID = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kContentLoadingHandlerIID = {
    0x364471e7, 0xf2be, 0x4910, {0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b}};

// The handler interfaces below take pointers to these types before their definitions, and a
// pointer needs no more than the name.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
struct ICoreWebView2Settings;

// Handler interfaces: IUnknown plus Invoke. The program's handler objects
// answer QueryInterface for IUnknown and their own interface id only.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  // Invoke must stay the first method after IUnknown's three, at slot 3. Virtual members an
  // implementing class adds, such as ComHandler's destructor, come after it and do not disturb the
  // layout. Check errorCode before using result; result is borrowed for the call, so keeping it
  // takes an AddRef.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Environment* result) = 0;
};
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  // The controller is borrowed for the call as well and needs its own reference to outlive it. The
  // page's ICoreWebView2 is not passed here; it comes from the controller's get_CoreWebView2.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, ICoreWebView2Controller* result) = 0;
};
// The id is the runtime's and lives only for the call.
struct ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler : IUnknown {
  // The id is what RemoveScriptToExecuteOnDocumentCreated asks for, so code that wants to remove a
  // script later must copy the text during this call.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT errorCode, LPCWSTR id) = 0;
};
// Every event handler has the same shape: (sender, arguments).
struct ICoreWebView2EventHandler : IUnknown {
  // The sender is a plain IUnknown because it differs by event: the controller for accelerator
  // keys, ICoreWebView2 for the events in the table below. The argument type also depends on the
  // event, and nothing checks a cast to it, so handler, id and argument type must be chosen
  // together.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IUnknown* sender, IUnknown* args) = 0;
};

// The number after a method is its vtable slot; 0 to 2 are IUnknown's. Slot 3 lies at byte 24 of
// the table in a 64-bit process. Adding, removing or moving a method makes the later calls land on
// the wrong function, as would a virtual destructor. Overloaded names are to be avoided too, since
// the compiler may place overloads out of declaration order.
struct ICoreWebView2Environment : IUnknown {
  // Only starts the work: the returned status tells whether the request was taken, and the
  // controller or the failure comes later through the handler. The thread must keep pumping
  // messages for that answer to arrive.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parentWindow, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;         // 3
  virtual HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(void*, int, LPCWSTR, LPCWSTR, void**) = 0;  // 4
  // Strings returned through an LPWSTR* here and in the interfaces below are allocated by the
  // runtime, and the caller frees them with CoTaskMemFree.
  virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* versionInfo) = 0;                    // 5
  virtual HRESULT STDMETHODCALLTYPE add_NewBrowserVersionAvailable(void*, EventToken*) = 0;               // 6
  virtual HRESULT STDMETHODCALLTYPE remove_NewBrowserVersionAvailable(EventToken) = 0;                    // 7
};

// The window side of the browser: place, visibility, focus, keys and shutdown. The page itself is
// behind get_CoreWebView2.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* isVisible) = 0;                          // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL isVisible) = 0;                           // 4
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) = 0;                                // 5
  // The rectangle is in the parent window's client coordinates and does not follow the window by
  // itself, so it has to be put again after a size change. For a client area of 800 by 600, {0, 0,
  // 800, 600} fills it. RECT is passed by value, unlike in get_Bounds.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;                                 // 6
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* zoomFactor) = 0;                      // 7
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double zoomFactor) = 0;                       // 8
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void*, EventToken*) = 0;               // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(EventToken) = 0;                    // 10
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT bounds, double zoomFactor) = 0;  // 11
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;                       // 12
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void*, EventToken*) = 0;              // 13
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(EventToken) = 0;                   // 14
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void*, EventToken*) = 0;                        // 15
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(EventToken) = 0;                             // 16
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void*, EventToken*) = 0;                       // 17
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(EventToken) = 0;                            // 18
  // The table type Event holds member pointers of ICoreWebView2, which this controller method does
  // not fit. That is why Chromium::Registration uses a null remove function to mark this
  // registration, whose token goes back to slot 20.
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2EventHandler* handler,
                                                              EventToken* token) = 0;    // 19
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventToken) = 0;        // 20
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND* parent) = 0;                  // 21
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND parent) = 0;                   // 22
  // The runtime does not see the host window move. Telling it lets things placed in screen
  // coordinates, such as popups, follow the window.
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;             // 23
  // Ends the browser behind this controller; later calls on its objects fail. Event registrations
  // therefore have to be removed before this call, and references still held are released
  // separately.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;                                         // 24
  // Returns a reference the caller owns and must release. As the last slot, 25, it also fixes
  // where ICoreWebView2Controller2 continues.
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** coreWebView2) = 0;  // 25
};

// Inheritance puts the two new methods straight after slot 25. A controller pointer must not
// simply be cast to this type: it has to be asked through QueryInterface with kController2IID,
// because a runtime without the interface has no slots 26 and 27 to call.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  virtual HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(Color* color) = 0;  // 26
  // The colour shown where the page paints none. The runtime takes an A of 0 or 255 only; a value
  // between them makes the call fail.
  virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;   // 27
};

// Getter and setter alternate, so a setter sits one slot after its getter, as with 17 and 18 for
// zoom control. Values are BOOL, not bool. A changed setting generally takes effect with the next
// top-level navigation, so settings belong before the first one.
struct ICoreWebView2Settings : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;                 // 3
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;                  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;             // 5
  // The base script's window.external.invoke ends in chrome.webview.postMessage, so switching this
  // off would cut the page off from the program.
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;              // 6
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;  // 7
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;   // 8
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;              // 9
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;               // 10
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;              // 11
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;               // 12
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL*) = 0;   // 13
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL) = 0;    // 14
  virtual HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL*) = 0;           // 15
  virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL) = 0;            // 16
  virtual HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL*) = 0;            // 17
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL) = 0;             // 18
  virtual HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL*) = 0;       // 19
  virtual HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL) = 0;        // 20
};

// The page side of the browser. Events come as add_ and remove_ pairs in neighbouring slots, for
// instance 34 and 35 for web messages; the Event table below picks pairs from here by name.
struct ICoreWebView2 : IUnknown {
  // Hands out a reference the caller must release.
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;                         // 3
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;                                                // 4
  // Returns once the navigation is started, not when the page is there. Progress shows in the
  // events: NavigationStarting, then ContentLoading, then NavigationCompleted.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;                                                  // 5
  virtual HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) = 0;                                         // 6
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2EventHandler*, EventToken*) = 0;        // 7
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventToken) = 0;                                  // 8
  // Raised when a new document starts to load, before its scripts run, but not for a move within
  // the same page such as a change of fragment.
  virtual HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2EventHandler*, EventToken*) = 0;            // 9
  virtual HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventToken) = 0;                                      // 10
  virtual HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2EventHandler*, EventToken*) = 0;             // 11
  virtual HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventToken) = 0;                                       // 12
  virtual HRESULT STDMETHODCALLTYPE add_HistoryChanged(ICoreWebView2EventHandler*, EventToken*) = 0;            // 13
  virtual HRESULT STDMETHODCALLTYPE remove_HistoryChanged(EventToken) = 0;                                      // 14
  // Also raised when a navigation fails, so its arrival alone does not mean that the page loaded.
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2EventHandler*, EventToken*) = 0;       // 15
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventToken) = 0;                                 // 16
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2EventHandler*, EventToken*) = 0;   // 17
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventToken) = 0;                             // 18
  virtual HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2EventHandler*, EventToken*) = 0;  // 19
  virtual HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventToken) = 0;                            // 20
  virtual HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2EventHandler*, EventToken*) = 0;       // 21
  virtual HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventToken) = 0;                                 // 22
  virtual HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2EventHandler*, EventToken*) = 0;       // 23
  virtual HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventToken) = 0;                                 // 24
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2EventHandler*, EventToken*) = 0;             // 25
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventToken) = 0;                                       // 26
  // Takes effect only for documents created after the runtime has accepted the script, and
  // acceptance is reported later through the handler. Navigating sooner could show a first page
  // without it, which is why Chromium::Navigate waits. The script runs in child frames too, so a
  // limit to certain documents has to be part of the script.
  virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
      LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) = 0;           // 27
  virtual HRESULT STDMETHODCALLTYPE RemoveScriptToExecuteOnDocumentCreated(LPCWSTR id) = 0;                     // 28
  // Runs in the current document and reports through a completion handler, not an event handler.
  // The loose IUnknown type lets a wrong one compile; null is accepted when the result is not
  // wanted.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, IUnknown* handler) = 0;                       // 29
  virtual HRESULT STDMETHODCALLTYPE CapturePreview(int format, void* stream, IUnknown* handler) = 0;            // 30
  virtual HRESULT STDMETHODCALLTYPE Reload() = 0;                                                               // 31
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;                                     // 32
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR message) = 0;                                // 33
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2EventHandler*, EventToken*) = 0;        // 34
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventToken) = 0;                                  // 35
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR params, IUnknown*) = 0;  // 36
  virtual HRESULT STDMETHODCALLTYPE get_BrowserProcessId(UINT32* value) = 0;                                    // 37
  virtual HRESULT STDMETHODCALLTYPE get_CanGoBack(BOOL*) = 0;                                                   // 38
  virtual HRESULT STDMETHODCALLTYPE get_CanGoForward(BOOL*) = 0;                                                // 39
  virtual HRESULT STDMETHODCALLTYPE GoBack() = 0;                                                               // 40
  virtual HRESULT STDMETHODCALLTYPE GoForward() = 0;                                                            // 41
  virtual HRESULT STDMETHODCALLTYPE GetDevToolsProtocolEventReceiver(LPCWSTR eventName, void** receiver) = 0;   // 42
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;                                                                 // 43
  virtual HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2EventHandler*, EventToken*) = 0;        // 44
  virtual HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventToken) = 0;                                  // 45
  virtual HRESULT STDMETHODCALLTYPE add_DocumentTitleChanged(ICoreWebView2EventHandler*, EventToken*) = 0;      // 46
  virtual HRESULT STDMETHODCALLTYPE remove_DocumentTitleChanged(EventToken) = 0;                                // 47
  virtual HRESULT STDMETHODCALLTYPE get_DocumentTitle(LPWSTR* title) = 0;                                       // 48
  virtual HRESULT STDMETHODCALLTYPE AddHostObjectToScript(LPCWSTR name, void* object) = 0;                      // 49
  virtual HRESULT STDMETHODCALLTYPE RemoveHostObjectFromScript(LPCWSTR name) = 0;                               // 50
  virtual HRESULT STDMETHODCALLTYPE OpenDevToolsWindow() = 0;                                                   // 51
  // The event only says that something changed. The new state has to be read with
  // get_ContainsFullScreenElement at slot 54.
  virtual HRESULT STDMETHODCALLTYPE add_ContainsFullScreenElementChanged(ICoreWebView2EventHandler*,
                                                                         EventToken*) = 0;                  // 52
  virtual HRESULT STDMETHODCALLTYPE remove_ContainsFullScreenElementChanged(EventToken) = 0;                // 53
  virtual HRESULT STDMETHODCALLTYPE get_ContainsFullScreenElement(BOOL* contains) = 0;                      // 54
  virtual HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2EventHandler*, EventToken*) = 0;  // 55
  virtual HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventToken) = 0;                            // 56
  // WebResourceRequested is raised only for requests that match a filter added here, so a handler
  // without a filter hears nothing.
  virtual HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri, int32_t context) = 0;        // 57
  virtual HRESULT STDMETHODCALLTYPE RemoveWebResourceRequestedFilter(LPCWSTR uri, int32_t context) = 0;     // 58
  virtual HRESULT STDMETHODCALLTYPE add_WindowCloseRequested(ICoreWebView2EventHandler*, EventToken*) = 0;  // 59
  // The last slot of this interface. Methods of its successors must not be appended here; they
  // belong to interfaces with their own ids, reached through QueryInterface.
  virtual HRESULT STDMETHODCALLTYPE remove_WindowCloseRequested(EventToken) = 0;                            // 60
};

using AddEventFn = HRESULT (STDMETHODCALLTYPE ICoreWebView2::*)(ICoreWebView2EventHandler*, EventToken*);
using RemoveEventFn = HRESULT (STDMETHODCALLTYPE ICoreWebView2::*)(EventToken);

// One event of ICoreWebView2: its registration pair and the id its handler answers for.
struct Event {
  // A pointer to a virtual member selects a slot, not a fixed function: calling
  // WebMessageReceived's add on a browser object goes through slot 34 of that object's own table,
  // in the runtime.
  AddEventFn add;
  // Must belong to the same event as add, since a token means something only to the event that
  // issued it.
  RemoveEventFn remove;
  // Points at one of the inline constants above, which live as long as the program, so an Event
  // can be copied freely.
  const GUID* handlerIID;
};

namespace events {
// Arguments are ICoreWebView2WebMessageReceivedEventArgs.
inline constexpr Event WebMessageReceived{&ICoreWebView2::add_WebMessageReceived,
                                          &ICoreWebView2::remove_WebMessageReceived, &kWebMessageReceivedHandlerIID};
// Arguments are ICoreWebView2PermissionRequestedEventArgs.
inline constexpr Event PermissionRequested{&ICoreWebView2::add_PermissionRequested,
                                           &ICoreWebView2::remove_PermissionRequested, &kPermissionRequestedHandlerIID};
// No argument type is declared for this event; Chromium::NavigationCompleted takes the arguments
// as IUnknown.
inline constexpr Event NavigationCompleted{&ICoreWebView2::add_NavigationCompleted,
                                           &ICoreWebView2::remove_NavigationCompleted, &kNavigationCompletedHandlerIID};
inline constexpr Event ProcessFailed{&ICoreWebView2::add_ProcessFailed, &ICoreWebView2::remove_ProcessFailed,
                                     &kProcessFailedHandlerIID};
inline constexpr Event NewWindowRequested{&ICoreWebView2::add_NewWindowRequested,
                                          &ICoreWebView2::remove_NewWindowRequested, &kNewWindowRequestedHandlerIID};
// Shorter than the runtime's name for the event, ContainsFullScreenElementChanged. Its arguments
// carry no data.
inline constexpr Event FullScreenChanged{&ICoreWebView2::add_ContainsFullScreenElementChanged,
                                         &ICoreWebView2::remove_ContainsFullScreenElementChanged,
                                         &kFullScreenChangedHandlerIID};
// Arguments are ICoreWebView2NavigationStartingEventArgs, through which a handler can still stop
// the navigation.
inline constexpr Event NavigationStarting{&ICoreWebView2::add_NavigationStarting,
                                          &ICoreWebView2::remove_NavigationStarting, &kNavigationStartingHandlerIID};
inline constexpr Event ContentLoading{&ICoreWebView2::add_ContentLoading, &ICoreWebView2::remove_ContentLoading,
                                      &kContentLoadingHandlerIID};
}  // namespace events

// Event arguments the runtime hands to handlers.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  // The address of the document that posted the message, which is what a check of the sender
  // needs; ICoreWebView2::get_Source gives the top-level document shown now and may already
  // differ.
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;                 // 3
  // Works for any message, but text comes back as JSON: a posted hi arrives with its quotation
  // marks.
  virtual HRESULT STDMETHODCALLTYPE get_WebMessageAsJson(LPWSTR* json) = 0;         // 4
  // Fails when the page posted something other than a string. The base script passes its argument
  // on unchanged, so invoke({}) leads to that failure, and the result must be checked before the
  // text is used.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;  // 5
};

struct ICoreWebView2PermissionRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                      // 3
  virtual HRESULT STDMETHODCALLTYPE get_PermissionKind(PermissionKind* kind) = 0;  // 4
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;                // 5
  virtual HRESULT STDMETHODCALLTYPE get_State(PermissionState* state) = 0;         // 6
  // Leaving the state at 0 lets the runtime decide in its usual way, which can mean asking the
  // user. Without a deferral the state has to be put before the handler returns.
  virtual HRESULT STDMETHODCALLTYPE put_State(PermissionState state) = 0;          // 7
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void** deferral) = 0;              // 8
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                // 3
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL* user) = 0;     // 4
  // A server redirect raises the event again within the same navigation, so a check of the address
  // sees the redirect's target as well as the first address.
  virtual HRESULT STDMETHODCALLTYPE get_IsRedirected(BOOL* redirected) = 0;  // 5
  virtual HRESULT STDMETHODCALLTYPE get_RequestHeaders(void** headers) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* cancel) = 0;            // 7
  // Has to be set before the handler returns, because this event offers no deferral.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;             // 8
  virtual HRESULT STDMETHODCALLTYPE get_NavigationId(UINT64* id) = 0;        // 9
};

struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Request(IUnknown** request) = 0;        // 3
  virtual HRESULT STDMETHODCALLTYPE get_Response(IUnknown** response) = 0;      // 4
  // Takes a response made by the environment's CreateWebResourceResponse; when none is put, the
  // request goes on as usual.
  virtual HRESULT STDMETHODCALLTYPE put_Response(IUnknown* response) = 0;       // 5
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void** deferral) = 0;           // 6
  virtual HRESULT STDMETHODCALLTYPE get_ResourceContext(int32_t* context) = 0;  // 7
};

struct ICoreWebView2AcceleratorKeyPressedEventArgs : IUnknown {
  // Read this before the key: a press and its release carry the same virtual key code.
  virtual HRESULT STDMETHODCALLTYPE get_KeyEventKind(KeyEventKind* kind) = 0;              // 3
  virtual HRESULT STDMETHODCALLTYPE get_VirtualKey(UINT* key) = 0;                         // 4
  // Packed like the lParam of WM_KEYDOWN; get_PhysicalKeyStatus gives the same facts already split
  // into fields.
  virtual HRESULT STDMETHODCALLTYPE get_KeyEventLParam(INT* lParam) = 0;                   // 5
  virtual HRESULT STDMETHODCALLTYPE get_PhysicalKeyStatus(PhysicalKeyStatus* status) = 0;  // 6
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;                        // 7
  // TRUE keeps the key from the browser's own shortcuts. It counts only when set before the
  // handler returns.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;                         // 8
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  // The kind tells which process failed and how; Chromium::OnProcessFailed passes it to its
  // callback as a plain int32_t.
  virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;  // 3
};

struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;                   // 3
  // In this interface the setters come before their getters, 4 before 5 and 6 before 7, the
  // reverse of the other argument types. Putting them in the usual order would swap the calls.
  virtual HRESULT STDMETHODCALLTYPE put_NewWindow(ICoreWebView2* window) = 0;   // 4
  virtual HRESULT STDMETHODCALLTYPE get_NewWindow(ICoreWebView2** window) = 0;  // 5
  // TRUE without a window put in slot 4 means that none opens. Left FALSE, the runtime opens a
  // window of its own.
  virtual HRESULT STDMETHODCALLTYPE put_Handled(BOOL handled) = 0;              // 6
  virtual HRESULT STDMETHODCALLTYPE get_Handled(BOOL* handled) = 0;             // 7
  virtual HRESULT STDMETHODCALLTYPE get_IsUserInitiated(BOOL*) = 0;             // 8
  virtual HRESULT STDMETHODCALLTYPE GetDeferral(void** deferral) = 0;           // 9
  virtual HRESULT STDMETHODCALLTYPE get_WindowFeatures(void** features) = 0;    // 10
};

}  // namespace zp::edge

// A stand-in for the WebView2 runtime and its loader library, for tests: the
// two loader exports and COM objects for the environment, the controller (with
// Controller2), the web view, its settings and the event arguments.
//
// Its interfaces are laid out here on their own, as plain tables of function
// pointers filled by slot number from the runtime's published layout, not from
// the program's declarations: a slot or signature mistake on either side then
// fails a test instead of two mistakes agreeing. Every slot not implemented
// records the call as unexpected.
//
// Objects are never freed, so a program that over-releases is caught by the
// counters instead of crashing the test.
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "webview2/standin/control.h"

namespace {

// Interface ids from the runtime's layout.
constexpr GUID kIUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kEnvironment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
constexpr GUID kController = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
constexpr GUID kController2 = {0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};
constexpr GUID kSettings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
constexpr GUID kWebView = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
constexpr GUID kMessageArgs = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
constexpr GUID kPermissionArgs = {0x973ae2ef, 0xff18, 0x4894, {0x8f, 0xb2, 0x3c, 0x75, 0x8f, 0x04, 0x68, 0x10}};
constexpr GUID kKeyArgsIID = {0x9f760f8a, 0xfb79, 0x42be, {0x99, 0x90, 0x7b, 0x56, 0x90, 0x0f, 0xa9, 0xc7}};
constexpr GUID kProcessFailedArgs = {0x8155a9a4, 0x1474, 0x4a86, {0x8c, 0xae, 0x15, 0x1b, 0x0f, 0xa6, 0xb8, 0xca}};
constexpr GUID kNewWindowArgs = {0x34acb11c, 0xfc37, 0x4418, {0x91, 0x32, 0xf9, 0xc2, 0x1d, 0x1e, 0xaf, 0xb9}};
constexpr GUID kIAgileObject = {0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};
// An id that stands for no interface of a handler; takeHandler asks for it to see that a handler
// refuses what it does not implement.
constexpr GUID kForeign = {0x5a1d0e3c, 0x7b44, 0x4f0e, {0x9c, 0x21, 0x0d, 0x6e, 0x51, 0x8a, 0x33, 0x07}};
// The handlers the program hands in, by what they are for.
constexpr GUID kEnvCompletedH = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// addHandler takes the event handler ids by address as template arguments, which works because
// these constants have static storage.
constexpr GUID kCtlCompletedH = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
constexpr GUID kScriptAddedH = {0xb99369f3, 0x9b11, 0x47b5, {0xbc, 0x6f, 0x8e, 0x78, 0x95, 0xfc, 0xea, 0x17}};
constexpr GUID kWebMessageH = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
constexpr GUID kPermissionH = {0x15e1c6a3, 0xc72a, 0x4df3, {0x91, 0xd7, 0xd0, 0x97, 0xfb, 0xec, 0x6b, 0xfd}};
constexpr GUID kKeyH = {0xb29c7e28, 0xfa79, 0x41a8, {0x8e, 0x44, 0x65, 0x81, 0x1c, 0x76, 0xdc, 0xb2}};
constexpr GUID kNavCompletedH = {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
constexpr GUID kProcessFailedH = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
constexpr GUID kNewWindowH = {0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
constexpr GUID kFullScreenH = {0xe45d98b1, 0xafef, 0x45be, {0x8b, 0xaf, 0x6c, 0x77, 0x28, 0x86, 0x7f, 0x73}};
constexpr GUID kNavStartingH = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
constexpr GUID kContentLoadingH = {0x364471e7, 0xf2be, 0x4910, {0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b}};

// What both loader exports answer while State::runtime is false.
constexpr HRESULT kFileNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kInvalidState = static_cast<HRESULT>(0x8007139F);  // HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
// Used by viewWndProc for painting and returned by StandinControl_Colour, so a screenshot check
// compares against the very value that was painted.
constexpr COLORREF kViewColour = RGB(0x20, 0xA0, 0x60);
// Sent by post to the task window; its lParam carries a heap-allocated function that taskWndProc
// runs and deletes.
constexpr UINT kRunTask = WM_APP + 0x57;

// The values index kKindNames and the rows of Tables::t, so kKinds has to stay last. A new kind
// needs a name, a fillUnexpected line and, if it answers more than IUnknown, a case in answers.
enum Kind {
  kEnv,
  kCtl,
  kWv,
  kSet,
  kMsgArgs,
  kPermArgs,
  kKeyArgs,
  kFailArgs,
  kNewWinArgs,
  kPlainArgs,
  kNavArgs,
  kKinds
};
// Same order as Kind. The names end up in the "unexpected" records, as in "webview:29".
const char* const kKindNames[kKinds] = {
    "environment",        "controller",        "webview",       "settings",  "webMessageArgs",        "permissionArgs",
    "acceleratorKeyArgs", "processFailedArgs", "newWindowArgs", "plainArgs", "navigationStartingArgs"};

// vtbl has to stay the first member: a COM caller reads the function table from the first word of
// the object. The derived structs add only data after it, so an Obj pointer doubles as the
// interface pointer. refs starts at 0, which raiseOn uses to recognise arguments that have not
// been handed out yet.
struct Obj {
  void* const* vtbl;
  LONG refs = 0;
  Kind kind;
};

// Both arrays are indexed by (put slot - 4) / 2, so slot 4 is entry 0 and slot 20 is entry 8.
// values is what a getter answers, put only what the program wrote, with -1 for never.
struct Settings : Obj {
  BOOL values[9] = {TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE};
  int put[9] = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
};

struct Controller;

// settings and controller are plain pointers that add nothing to the reference counts, so those
// counts show what the program holds.
struct WebView : Obj {
  Settings* settings = nullptr;
  Controller* controller = nullptr;
  std::wstring source;
  BOOL fullScreen = FALSE;
  std::vector<std::wstring> scripts;  // document-start scripts accepted so far
  // By event name: the registrations in order, each with its token.
  std::map<std::string, std::vector<std::pair<int64_t, void*>>> handlers;
  // Set by ctlClose and never cleared; navigation, script and registration calls check it and end
  // in afterClose.
  bool closed = false;
};

struct Controller : Obj {
  WebView* webview = nullptr;
  HWND parent = nullptr;
  // Null when the parent window was already gone at creation, and again after Close.
  HWND view = nullptr;
  RECT bounds{};
  BOOL visible = TRUE;
};

struct Env : Obj {};

struct MessageArgs : Obj {
  std::wstring text;
  bool isString = true;
  std::wstring source;  // the address of the document that sent it
};
struct PermissionArgs : Obj {
  int kind = 0;
  // Keeps -1 until slot 7 is called, so a test can tell "no answer" from any state the program
  // puts, zero included.
  int state = -1;
  std::wstring uri;  // of the document that asks
};
struct KeyArgs : Obj {
  int eventKind = 0;
  UINT vkey = 0;
  BOOL wasKeyDown = FALSE;
  int handled = -1;
};
struct FailArgs : Obj {
  int failKind = 0;
};
struct NewWindowArgs : Obj {
  std::wstring uri;
  int handled = -1;
  BOOL user = TRUE;
};
struct NavArgs : Obj {
  std::wstring uri;
  BOOL user = FALSE;
  // Written by slot 8 and read by navigate once the NavigationStarting handlers have returned.
  BOOL cancel = FALSE;
  uint64_t id = 0;
};

// Everything a test configures or observes, shared without a lock by the exports, the COM methods
// and the posted tasks, so it belongs to one thread. The completion results are read when the
// completion runs, not when the call is made: changing them in between still affects a completion
// that is under way. The answer to a script is the exception, fixed at the call.
struct State {
  bool runtime = true;
  std::wstring version = L"120.0.2210.61";
  HRESULT envCallResult = S_OK;
  HRESULT envResult = S_OK;
  bool envWithObject = true;
  HRESULT ctlCallResult = S_OK;
  HRESULT ctlResult = S_OK;
  bool ctlWithObject = true;
  bool delayController = false;
  bool controller2 = true;
  HRESULT getSettingsResult = S_OK;  // get_Settings fails with this
  HRESULT putSettingResult = S_OK;   // every put_ of the settings fails with this
  HRESULT versionResult = S_OK;      // GetAvailableCoreWebView2BrowserVersionString fails with this
  HRESULT scriptResult = S_OK;       // a document-start script is answered with this...
  int failScript = -1;               // ...when it is the script of this number (from 0)
  int scripts = 0;                   // document-start scripts asked for
  std::map<std::string, std::vector<std::wstring>> records;
  std::map<std::string, long long> counters;
  // env and ctl point at the latest object of their kind; a newer one replaces them without
  // touching any reference count.
  Env* env = nullptr;
  Controller* ctl = nullptr;
  // Kept after the event so that StandinControl_Refs("args") can still add up their references.
  std::vector<Obj*> args;
  std::vector<void*> strings;  // handed out with CoTaskMemAlloc
  // Raised before use, so the first token is 1. A reset leaves it alone, which keeps tokens from
  // before and after a reset distinct.
  long long nextToken = 0;
};

State& S() {
  static State s;
  return s;
}

void record(const char* list, std::wstring text) { S().records[list].push_back(std::move(text)); }
void count(const std::string& name, long long by = 1) { S().counters[name] += by; }

// IUnknown, common to every object.
ULONG STDMETHODCALLTYPE addRef(Obj* self) { return static_cast<ULONG>(++self->refs); }
// A release at zero is counted and leaves the count at zero. An object with refs 1 released twice
// answers 0 both times, and "overReleases" goes up by one.
ULONG STDMETHODCALLTYPE release(Obj* self) {
  if (self->refs <= 0) {
    count("overReleases");
    return 0;
  }
  return static_cast<ULONG>(--self->refs);
}

// Controller2 depends on the test's switch at the time of the query. Plain and navigation
// arguments have no case here, so they answer to IUnknown alone.
bool answers(const Obj* self, REFIID iid) {
  if (IsEqualGUID(iid, kIUnknown)) return true;
  switch (self->kind) {
    case kEnv: return IsEqualGUID(iid, kEnvironment);
    case kCtl: return IsEqualGUID(iid, kController) || (S().controller2 && IsEqualGUID(iid, kController2));
    case kWv: return IsEqualGUID(iid, kWebView);
    case kSet: return IsEqualGUID(iid, kSettings);
    case kMsgArgs: return IsEqualGUID(iid, kMessageArgs);
    case kPermArgs: return IsEqualGUID(iid, kPermissionArgs);
    case kKeyArgs: return IsEqualGUID(iid, kKeyArgsIID);
    case kFailArgs: return IsEqualGUID(iid, kProcessFailedArgs);
    case kNewWinArgs: return IsEqualGUID(iid, kNewWindowArgs);
    default: return false;
  }
}

HRESULT STDMETHODCALLTYPE queryInterface(Obj* self, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  if (!answers(self, iid)) {
    *out = nullptr;
    // The out-pointer is nulled first, as COM demands of a refused query; on success the caller
    // gets a reference of its own.
    return E_NOINTERFACE;
  }
  addRef(self);
  *out = self;
  return S_OK;
}

// One instance per kind and slot: the function gets no slot number at run time, so the number has
// to be part of its type.
template <int K, int Slot>
HRESULT STDMETHODCALLTYPE unexpected(Obj*) {
  // Widens the name char by char, which is enough because the kind names are plain ASCII.
  record("unexpected",
         std::wstring(kKindNames[K], kKindNames[K] + std::strlen(kKindNames[K])) + L":" + std::to_wstring(Slot));
  return E_NOTIMPL;
}

// The index sequence expands to one assignment per slot, from 0 up to the slot count minus one.
template <int K, size_t... I>
void fillUnexpected(void** t, std::index_sequence<I...>) {
  ((t[I] = reinterpret_cast<void*>(&unexpected<K, static_cast<int>(I)>)), ...);
}

// A string handed to the program, which owns it from then on; remembered so
// that a test can see that it was freed.
wchar_t* coTaskCopy(const std::wstring& s) {
  // One unit more than size() for the terminator, which the copy from c_str() brings along. An
  // empty string therefore still yields a real allocation, not null.
  auto* p = static_cast<wchar_t*>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  if (p) {
    std::memcpy(p, s.c_str(), (s.size() + 1) * sizeof(wchar_t));
    S().strings.push_back(p);
  }
  return p;
}

// The runtime needs its caller in a single-threaded apartment.
HRESULT apartmentStatus() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  const HRESULT hr = CoGetApartmentType(&type, &qualifier);
  // A thread without an apartment gets CO_E_NOTINITIALIZED from COM itself, and that is passed on
  // as it is.
  if (FAILED(hr)) return hr;
  // COM reports the process's first single-threaded apartment as MAINSTA and later ones as STA, so
  // both must be accepted.
  return type == APTTYPE_STA || type == APTTYPE_MAINSTA ? S_OK : RPC_E_CHANGED_MODE;
}

// Calling the program's handlers: slot 3 of a handler is Invoke.
using InvokeEvent = HRESULT(STDMETHODCALLTYPE*)(void* self, void* sender, void* args);
using InvokeCompleted = HRESULT(STDMETHODCALLTYPE*)(void* self, HRESULT status, void* result);
using UnknownCall = ULONG(STDMETHODCALLTYPE*)(void* self);
// The first word of a COM object points to its table. Slots 0 to 2 are QueryInterface, AddRef and
// Release; a handler's Invoke follows in slot 3.
void* slotOf(void* com, int slot) { return (*static_cast<void***>(com))[slot]; }
using QueryCall = HRESULT(STDMETHODCALLTYPE*)(void* self, REFIID iid, void** out);
ULONG comAddRef(void* com) { return reinterpret_cast<UnknownCall>(slotOf(com, 1))(com); }
ULONG comRelease(void* com) { return reinterpret_cast<UnknownCall>(slotOf(com, 2))(com); }
HRESULT comQuery(void* com, REFIID iid, void** out) {
  return reinterpret_cast<QueryCall>(slotOf(com, 0))(com, iid, out);
}

// A handler the program hands in, taken as the runtime takes it: asked for
// what COM lets anyone ask (its own interface, IUnknown; any other, and
// IAgileObject, which would let the runtime call it from any thread, must be
// refused), then held with a reference of its own until it is given back.
void takeHandler(void* h, REFIID own, const char* what) {
  const std::wstring name(what, what + std::strlen(what));
  auto fault = [&](const wchar_t* text) { record("unexpected", L"handler " + name + L": " + text); };
  // Primed with a non-null value so that a handler which refuses but leaves the pointer untouched
  // is noticed: a refusal must also write null.
  void* out = reinterpret_cast<void*>(1);
  if (comQuery(h, kForeign, &out) != E_NOINTERFACE || out) fault(L"answers a foreign interface");
  out = reinterpret_cast<void*>(1);
  if (comQuery(h, kIAgileObject, &out) != E_NOINTERFACE || out) fault(L"claims to be agile");
  if (comQuery(h, own, nullptr) != E_POINTER) fault(L"takes a null out-pointer");
  for (const GUID* iid : {&kIUnknown, &own}) {
    out = nullptr;
    // Each handler is expected to be one object with one interface, so both queries must give back
    // the same pointer. A successful query added a reference, which the else branch returns.
    if (comQuery(h, *iid, &out) != S_OK || out != h) {
      fault(iid == &own ? L"does not answer its own interface" : L"does not answer IUnknown");
    } else {
      comRelease(out);
    }
  }
  // AddRef and Release must report consecutive counts: from 1, AddRef answers 2 and Release 1, and
  // 1 + 1 equals 2. A handler returning a constant such as 1 from both fails this.
  const ULONG before = comAddRef(h);
  if (comRelease(h) + 1 != before) fault(L"reference count is not real");
  // This reference outlives the function; each takeHandler needs exactly one dropHandler later, or
  // "handlersHeld" stays too high.
  comAddRef(h);
  count("handlersHeld");
}

// Gives a handler's reference back; the program frees it when that was the last.
void dropHandler(void* h) {
  count("handlersHeld", -1);
  // Release answering 0 means the program's handler has just destroyed itself, so h must not be
  // used after this.
  if (comRelease(h) == 0) count("handlersFreed");
}

// Completions arrive later from the thread's message loop, as the runtime's do.
LRESULT CALLBACK taskWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // Takes over the function that post allocated: it runs once, on the thread that owns the window,
  // and is then deleted.
  if (msg == kRunTask) {
    auto* task = reinterpret_cast<std::function<void()>*>(lp);
    (*task)();
    delete task;
    return 0;
  }
  if (msg == WM_TIMER) {
    auto* task = reinterpret_cast<std::function<bool()>*>(wp);
    // The timer id is the address of the polled function. False leaves the timer running for
    // another round; true ends it. The timer is killed before the delete because a later task
    // could be allocated at the same address and so use the same id.
    if ((*task)()) {
      KillTimer(hwnd, wp);
      delete task;
    }
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// One message-only window per thread, since a window's messages are handled by the loop of the
// thread that created it. On a second thread the class is already registered; that registration
// fails and the creation still finds the class.
HWND taskWindow() {
  thread_local HWND w = nullptr;
  if (!w) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = taskWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"ZephloraStandinTasks";
    RegisterClassW(&wc);
    w = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  }
  return w;
}

// Ownership of the copied function travels in the lParam. Posted tasks run in the order they were
// posted, so a script added before a Navigate call is accepted before that navigation starts.
// Nothing runs until the thread pumps messages.
void post(std::function<void()> task) {
  PostMessageW(taskWindow(), kRunTask, 0, reinterpret_cast<LPARAM>(new std::function<void()>(std::move(task))));
}

// Polls until `done` answers true.
void poll(std::function<bool()> done) {
  // Freed by taskWndProc once it answers true. The timer fires at intervals of about 10 ms, so the
  // first question comes after that delay and not at once.
  auto* task = new std::function<bool()>(std::move(done));
  SetTimer(taskWindow(), reinterpret_cast<UINT_PTR>(task), 10, nullptr);
}

// The painted stand-in for the browser: a solid colour and the address.
LRESULT CALLBACK viewWndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT r;
    GetClientRect(hwnd, &r);
    // The whole client area is filled on each paint, so the text of an earlier address does not
    // show through.
    HBRUSH brush = CreateSolidBrush(kViewColour);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
    auto* ctl = reinterpret_cast<Controller*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // The user data is null until createView has stored the controller, and the address is empty
    // until a first navigation went ahead. Only the colour is painted in both cases.
    if (ctl && ctl->webview && !ctl->webview->source.empty()) {
      SetBkMode(dc, TRANSPARENT);
      SetTextColor(dc, RGB(255, 255, 255));
      // The address stays in the left half, cut with an ellipsis if need be. At a width of 800 it
      // ends by x = 400, which leaves the right half in plain colour.
      RECT text{8, 8, r.right / 2, 28};
      DrawTextW(dc, ctl->webview->source.c_str(), -1, &text, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS);
    }
    EndPaint(hwnd, &ps);
    return 0;
  }
  // Claims the background as erased, because WM_PAINT covers all of it; otherwise Windows would go
  // on treating it as still to be erased.
  if (msg == WM_ERASEBKGND) return 1;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// The window class is registered once for the library and shared by all views.
HWND createView(Controller* ctl) {
  static bool registered = false;
  if (!registered) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = viewWndProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = L"ZephloraStandinView";
    RegisterClassW(&wc);
    registered = true;
  }
  // Created with no size; it covers nothing until ctlPutBounds moves it.
  HWND v = CreateWindowExW(0, L"ZephloraStandinView", L"", WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS, 0, 0, 0, 0,
                           ctl->parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (v) SetWindowLongPtrW(v, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(ctl));
  return v;
}

// Needed early: navigate uses these, while make depends on the tables, and those in turn point at
// the functions below.
int raiseOn(WebView* wv, const char* event, void* sender, Obj* args);
Obj* newPlainArgs();
template <class T>
T* make(Kind k);

// ---- ICoreWebView2Settings ----
template <int PutSlot>
HRESULT STDMETHODCALLTYPE settingsPut(Obj* self, BOOL value) {
  // Counted before the configured failure is looked at, so refused puts show in the counter too.
  count("settingPuts");
  if (FAILED(S().putSettingResult)) return S().putSettingResult;
  // A failed put returns before this point and leaves both arrays as they were. put is normalised
  // to 1 or 0, whereas values keeps the BOOL as it was passed.
  auto* s = static_cast<Settings*>(self);
  s->values[(PutSlot - 4) / 2] = value;
  s->put[(PutSlot - 4) / 2] = value ? 1 : 0;
  return S_OK;
}
// A getter sits one slot before its setter, so (3 - 3) / 2 and (4 - 4) / 2 both name entry 0, and
// slots 19 and 20 both name entry 8.
template <int GetSlot>
HRESULT STDMETHODCALLTYPE settingsGet(Obj* self, BOOL* value) {
  if (!value) return E_POINTER;
  *value = static_cast<Settings*>(self)->values[(GetSlot - 3) / 2];
  return S_OK;
}

// ---- ICoreWebView2 ----
HRESULT STDMETHODCALLTYPE wvGetSettings(Obj* self, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // The out-pointer is already null here, so a configured failure never leaves a stale pointer
  // with the caller.
  if (FAILED(S().getSettingsResult)) return S().getSettingsResult;
  auto* wv = static_cast<WebView*>(self);
  addRef(wv->settings);
  *out = wv->settings;
  return S_OK;
}
// Before the first navigation this hands out an allocated empty string, which the caller still has
// to free.
HRESULT STDMETHODCALLTYPE wvGetSource(Obj* self, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = coTaskCopy(static_cast<WebView*>(self)->source);
  return S_OK;
}
// The program is not to use a browser it closed (the runtime then answers
// ERROR_INVALID_STATE).
HRESULT afterClose(const wchar_t* call) {
  record("unexpected", std::wstring(L"after Close: ") + call);
  return kInvalidState;
}

// A top-level navigation as the runtime runs one: NavigationStarting, whose
// handlers may cancel it; else a new document, which runs the document-start
// scripts accepted by then, with ContentLoading; NavigationCompleted either
// way. True when it was cancelled.
bool navigate(WebView* wv, const std::wstring& uri, bool user) {
  // Made with no references; raiseOn gives it the first one and drops it after the handlers.
  auto* args = make<NavArgs>(kNavArgs);
  args->uri = uri;
  args->user = user ? TRUE : FALSE;
  // The id is taken from a counter that a reset clears, so the first navigation after a reset has
  // id 1.
  args->id = static_cast<uint64_t>(++S().counters["navigations"]);
  raiseOn(wv, "NavigationStarting", wv, args);  // objects are never freed: the answer stays readable
  // Read after all handlers have run, so the last put into Cancel decides. The web view's source
  // is still the old address up to here.
  const bool cancelled = args->cancel != FALSE;
  if (cancelled) {
    record("cancelled", uri);
  } else {
    std::wstring scripts;
    // The separator goes in front of a script once there is text before it: "a" and "b" become
    // "a", U+001E, "b". With no scripts accepted, an empty entry is still recorded for the
    // document.
    for (const std::wstring& script : wv->scripts) scripts += (scripts.empty() ? L"" : L"\x1e") + script;
    record("document", scripts);
    // Set before ContentLoading is raised, so handlers of that event that ask for the source get
    // the new address. A cancelled navigation keeps the old one.
    wv->source = uri;
    if (wv->controller && wv->controller->view) InvalidateRect(wv->controller->view, nullptr, FALSE);
    raiseOn(wv, "ContentLoading", wv, newPlainArgs());
  }
  raiseOn(wv, "NavigationCompleted", wv, newPlainArgs());
  return cancelled;
}

// The program's Navigate: the navigation runs later, from the message loop.
HRESULT STDMETHODCALLTYPE wvNavigate(Obj* self, LPCWSTR uri) {
  if (!uri) return E_INVALIDARG;
  auto* wv = static_cast<WebView*>(self);
  if (wv->closed) return afterClose(L"Navigate");
  // Recorded at the call, even if the navigation is dropped later because of a Close.
  record("navigate", uri);
  // The address is copied, as the caller's buffer need not last until the task runs. The raw web
  // view pointer holds because objects are not freed.
  post([wv, u = std::wstring(uri)] {
    // Asked again here, since Close may have come between the call and this task.
    if (!wv->closed) navigate(wv, u, false);
  });
  return S_OK;
}

using InvokeScriptAdded = HRESULT(STDMETHODCALLTYPE*)(void* self, HRESULT status, LPCWSTR id);

// Accepted later, from the thread's loop, as the runtime accepts it: a
// document that starts before then does not run it.
HRESULT STDMETHODCALLTYPE wvAddScript(Obj* self, LPCWSTR script, void* handler) {
  if (!script) return E_INVALIDARG;
  auto* wv = static_cast<WebView*>(self);
  if (wv->closed) return afterClose(L"AddScriptToExecuteOnDocumentCreated");
  record("init", script);
  const int n = S().scripts++;
  // n counts from 0 since the reset, and the answer is settled now. StandinControl_FailScript
  // therefore has to be called before the script it names is added: with which = 1, the second
  // script fails.
  const HRESULT answer = n == S().failScript ? S().scriptResult : S_OK;
  if (handler) takeHandler(handler, kScriptAddedH, "AddScriptToExecuteOnDocumentCreatedCompleted");
  // The task does not look at closed: a completion arrives even after Close, so the handler's
  // reference is given back in that case too.
  post([wv, handler, answer, n, text = std::wstring(script)] {
    if (SUCCEEDED(answer)) wv->scripts.push_back(text);
    if (!handler) return;
    const std::wstring id = std::to_wstring(n + 1);
    // The id is the script number plus one, "1" for the first, and null on failure. Its text lives
    // only until Invoke returns, so a handler that wants to keep it must copy it.
    reinterpret_cast<InvokeScriptAdded>(slotOf(handler, 3))(handler, answer, SUCCEEDED(answer) ? id.c_str() : nullptr);
    dropHandler(handler);
  });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wvExecuteScript(Obj* self, LPCWSTR script, void* handler) {
  if (!script) return E_INVALIDARG;
  if (static_cast<WebView*>(self)->closed) return afterClose(L"ExecuteScript");
  record("exec", script);
  // The program is expected to run scripts without waiting for a result. A handler passed here is
  // reported, and neither taken nor called.
  if (handler) record("unexpected", L"webview:29 with a completion handler");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wvReload(Obj*) {
  count("reload");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wvPostString(Obj*, LPCWSTR message) {
  if (!message) return E_INVALIDARG;
  record("postback", message);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE wvFullScreen(Obj* self, BOOL* out) {
  if (!out) return E_POINTER;
  *out = static_cast<WebView*>(self)->fullScreen;
  return S_OK;
}

// Laid out as the runtime's EventRegistrationToken, a single 64-bit integer, and passed by value
// to the remove_ slots.
struct Token {
  int64_t value;
};

// The accelerator key event is registered on the controller, the others on the web view. All of
// them are kept on the web view, so one list serves counting and Close.
WebView* webviewOf(Obj* self) {
  return self->kind == kCtl ? static_cast<Controller*>(self)->webview : static_cast<WebView*>(self);
}

// One instance per event. The event name is the key into the handler map, the suffix of the
// counter and the name shown when takeHandler finds a fault.
template <const char* Event, const GUID* HandlerIID>
HRESULT STDMETHODCALLTYPE addHandler(Obj* self, void* handler, Token* token) {
  if (!handler || !token) return E_INVALIDARG;
  WebView* wv = webviewOf(self);
  if (wv->closed) return afterClose(L"add_ handler");
  takeHandler(handler, *HandlerIID, Event);
  // Each call makes a registration of its own: the same handler added twice gets two tokens and
  // two references, and is called twice per event.
  token->value = ++S().nextToken;
  wv->handlers[Event].emplace_back(token->value, handler);
  count(std::string("add:") + Event);
  return S_OK;
}

template <const char* Event>
HRESULT STDMETHODCALLTYPE removeHandler(Obj* self, Token token) {
  WebView* wv = webviewOf(self);
  // Close empties these lists, so a remove that comes after it finds no token and is recorded as
  // unexpected.
  auto& list = wv->handlers[Event];
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == token.value; });
  if (it == list.end()) {
    record("unexpected", L"remove_" + std::wstring(Event, Event + std::strlen(Event)) + L" with an unknown token");
    return E_INVALIDARG;
  }
  void* h = it->second;
  // Taken off the list before the release, which may run the handler's destructor in the program.
  list.erase(it);
  dropHandler(h);
  count(std::string("remove:") + Event);
  return S_OK;
}

// Handlers still registered now, over every event.
long long registered(const WebView* wv) {
  long long n = 0;
  for (const auto& [event, list] : wv->handlers) n += static_cast<long long>(list.size());
  return n;
}

// Named arrays instead of literals, because a string literal cannot be a template argument.
constexpr char kWebMessageReceived[] = "WebMessageReceived";
constexpr char kPermissionRequested[] = "PermissionRequested";
constexpr char kNavigationCompleted[] = "NavigationCompleted";
constexpr char kProcessFailed[] = "ProcessFailed";
constexpr char kNewWindowRequested[] = "NewWindowRequested";
constexpr char kFullScreenChanged[] = "ContainsFullScreenElementChanged";
constexpr char kAcceleratorKeyPressed[] = "AcceleratorKeyPressed";
constexpr char kNavigationStarting[] = "NavigationStarting";
constexpr char kContentLoading[] = "ContentLoading";

// ---- ICoreWebView2Controller (+2) ----
HRESULT STDMETHODCALLTYPE ctlGetVisible(Obj* self, BOOL* out) {
  if (!out) return E_POINTER;
  *out = static_cast<Controller*>(self)->visible;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlPutVisible(Obj* self, BOOL on) {
  auto* c = static_cast<Controller*>(self);
  c->visible = on;
  if (c->view) ShowWindow(c->view, on ? SW_SHOW : SW_HIDE);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlGetBounds(Obj* self, RECT* out) {
  if (!out) return E_POINTER;
  *out = static_cast<Controller*>(self)->bounds;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlPutBounds(Obj* self, RECT r) {
  auto* c = static_cast<Controller*>(self);
  // Remembered even without a view, so a test can read the bounds back. MoveWindow wants a size
  // rather than corners: {10, 20, 110, 220} becomes 100 by 200 at (10, 20).
  c->bounds = r;
  count("bounds");
  if (c->view) MoveWindow(c->view, r.left, r.top, r.right - r.left, r.bottom - r.top, TRUE);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlMoveFocus(Obj* self, int reason) {
  auto* c = static_cast<Controller*>(self);
  count("focus");
  // Overwritten, unlike the other counters: it holds the last reason, not a sum.
  S().counters["focusReason"] = reason;
  if (c->view) SetFocus(c->view);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlGetParent(Obj* self, HWND* out) {
  if (!out) return E_POINTER;
  *out = static_cast<Controller*>(self)->parent;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlNotify(Obj*) {
  count("notify");
  return S_OK;
}
// The runtime lets go of every handler still registered; the count of those
// tells whether the program removed its own first.
HRESULT STDMETHODCALLTYPE ctlClose(Obj* self) {
  auto* c = static_cast<Controller*>(self);
  WebView* wv = c->webview;
  // A second Close does nothing and is not counted, so "closes" shows controllers closed rather
  // than calls made.
  if (!wv || wv->closed) return S_OK;
  count("closes");
  // Counted before the loop below empties the lists; 0 means the program had removed each of its
  // handlers itself.
  count("handlersAtClose", registered(wv));
  for (auto& [event, list] : wv->handlers) {
    for (auto& [token, h] : list) dropHandler(h);
  }
  wv->handlers.clear();
  wv->closed = true;
  if (c->view) {
    DestroyWindow(c->view);
    c->view = nullptr;
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlGetWebView(Obj* self, void** out) {
  if (!out) return E_POINTER;
  auto* c = static_cast<Controller*>(self);
  // The caller receives a counted reference and has to release it. The web view itself starts at
  // 0, so its count is what the program holds.
  addRef(c->webview);
  *out = c->webview;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE ctlPutBackground(Obj*, uint32_t argb) {
  // The runtime's colour is a struct of four bytes in the order A, R, G, B and arrives here as one
  // integer. A = 255, R = 1, G = 2, B = 3 is stored as 0x030201FF.
  S().counters["background"] = argb;
  return S_OK;
}

// ---- ICoreWebView2Environment ----
Controller* newController(HWND parent);
// Status and object are independent, so a test can deliver a failure together with a controller,
// or S_OK without one. The controller's creation reference is dropped right after Invoke, so the
// program must take its own inside the handler if it wants to keep it.
void completeController(void* handler, HWND parent) {
  if (S().ctlResult != S_OK || !S().ctlWithObject) {
    Controller* c = S().ctlWithObject ? newController(parent) : nullptr;
    reinterpret_cast<InvokeCompleted>(slotOf(handler, 3))(handler, S().ctlResult, c);
    if (c) release(c);
  } else {
    Controller* c = newController(parent);
    reinterpret_cast<InvokeCompleted>(slotOf(handler, 3))(handler, S_OK, c);
    release(c);
  }
  dropHandler(handler);
}

HRESULT STDMETHODCALLTYPE envCreateController(Obj*, HWND parent, void* handler) {
  if (!handler) return E_INVALIDARG;
  // A failure of the call itself comes before takeHandler: the handler is then neither referenced
  // nor ever invoked.
  if (S().ctlCallResult != S_OK) return S().ctlCallResult;
  takeHandler(handler, kCtlCompletedH, "CreateCoreWebView2ControllerCompleted");
  if (S().delayController) {
    poll([handler, parent] {
      // By the time this lets the completion run, the parent is no longer a window, so
      // newController makes a controller without a view.
      if (IsWindow(parent)) return false;
      completeController(handler, parent);
      return true;
    });
  } else {
    post([handler, parent] { completeController(handler, parent); });
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE envVersion(Obj*, LPWSTR* out) {
  if (!out) return E_POINTER;
  *out = coTaskCopy(S().version);
  return S_OK;
}

struct Tables {
  // As wide as the largest table, the web view's 61 slots. Shorter rows keep null pointers after
  // their last slot.
  void* t[kKinds][61] = {};
  Tables() {
    // Each count is the number of slots of that interface, IUnknown's three included. The rows are
    // filled first and overwritten below, so the order of these steps matters.
    fillUnexpected<kEnv>(t[kEnv], std::make_index_sequence<8>());
    fillUnexpected<kCtl>(t[kCtl], std::make_index_sequence<28>());
    fillUnexpected<kWv>(t[kWv], std::make_index_sequence<61>());
    fillUnexpected<kSet>(t[kSet], std::make_index_sequence<21>());
    fillUnexpected<kMsgArgs>(t[kMsgArgs], std::make_index_sequence<6>());
    fillUnexpected<kPermArgs>(t[kPermArgs], std::make_index_sequence<9>());
    fillUnexpected<kKeyArgs>(t[kKeyArgs], std::make_index_sequence<9>());
    fillUnexpected<kFailArgs>(t[kFailArgs], std::make_index_sequence<4>());
    fillUnexpected<kNewWinArgs>(t[kNewWinArgs], std::make_index_sequence<11>());
    fillUnexpected<kPlainArgs>(t[kPlainArgs], std::make_index_sequence<3>());
    fillUnexpected<kNavArgs>(t[kNavArgs], std::make_index_sequence<10>());
    for (auto& row : t) {
      // Must come after the fill, which also put "unexpected" into slots 0 to 2.
      row[0] = reinterpret_cast<void*>(&queryInterface);
      row[1] = reinterpret_cast<void*>(&addRef);
      row[2] = reinterpret_cast<void*>(&release);
    }
    // Needs a real function pointer for the cast; hence the unary plus in front of the lambdas
    // further down.
    auto set = [this](Kind k, int slot, auto fn) { t[k][slot] = reinterpret_cast<void*>(fn); };

    set(kEnv, 3, &envCreateController);
    set(kEnv, 5, &envVersion);

    set(kCtl, 3, &ctlGetVisible);
    set(kCtl, 4, &ctlPutVisible);
    set(kCtl, 5, &ctlGetBounds);
    set(kCtl, 6, &ctlPutBounds);
    set(kCtl, 12, &ctlMoveFocus);
    set(kCtl, 19, &addHandler<kAcceleratorKeyPressed, &kKeyH>);
    set(kCtl, 20, &removeHandler<kAcceleratorKeyPressed>);
    set(kCtl, 21, &ctlGetParent);
    set(kCtl, 23, &ctlNotify);
    set(kCtl, 24, &ctlClose);
    set(kCtl, 25, &ctlGetWebView);
    set(kCtl, 27, &ctlPutBackground);

    set(kWv, 3, &wvGetSettings);
    set(kWv, 4, &wvGetSource);
    set(kWv, 5, &wvNavigate);
    set(kWv, 7, &addHandler<kNavigationStarting, &kNavStartingH>);
    set(kWv, 8, &removeHandler<kNavigationStarting>);
    set(kWv, 9, &addHandler<kContentLoading, &kContentLoadingH>);
    set(kWv, 10, &removeHandler<kContentLoading>);
    set(kWv, 15, &addHandler<kNavigationCompleted, &kNavCompletedH>);
    set(kWv, 16, &removeHandler<kNavigationCompleted>);
    set(kWv, 23, &addHandler<kPermissionRequested, &kPermissionH>);
    set(kWv, 24, &removeHandler<kPermissionRequested>);
    set(kWv, 25, &addHandler<kProcessFailed, &kProcessFailedH>);
    set(kWv, 26, &removeHandler<kProcessFailed>);
    set(kWv, 27, &wvAddScript);
    set(kWv, 29, &wvExecuteScript);
    set(kWv, 31, &wvReload);
    set(kWv, 33, &wvPostString);
    set(kWv, 34, &addHandler<kWebMessageReceived, &kWebMessageH>);
    set(kWv, 35, &removeHandler<kWebMessageReceived>);
    set(kWv, 44, &addHandler<kNewWindowRequested, &kNewWindowH>);
    set(kWv, 45, &removeHandler<kNewWindowRequested>);
    set(kWv, 52, &addHandler<kFullScreenChanged, &kFullScreenH>);
    set(kWv, 53, &removeHandler<kFullScreenChanged>);
    set(kWv, 54, &wvFullScreen);

    set(kSet, 3, &settingsGet<3>);
    set(kSet, 4, &settingsPut<4>);
    set(kSet, 5, &settingsGet<5>);
    set(kSet, 6, &settingsPut<6>);
    set(kSet, 7, &settingsGet<7>);
    set(kSet, 8, &settingsPut<8>);
    set(kSet, 9, &settingsGet<9>);
    set(kSet, 10, &settingsPut<10>);
    set(kSet, 11, &settingsGet<11>);
    set(kSet, 12, &settingsPut<12>);
    set(kSet, 13, &settingsGet<13>);
    set(kSet, 14, &settingsPut<14>);
    set(kSet, 15, &settingsGet<15>);
    set(kSet, 16, &settingsPut<16>);
    set(kSet, 17, &settingsGet<17>);
    set(kSet, 18, &settingsPut<18>);
    set(kSet, 19, &settingsGet<19>);
    set(kSet, 20, &settingsPut<20>);

    // Event arguments.
    set(
        kMsgArgs, 5, +[](Obj* self, LPWSTR* out) -> HRESULT {
          if (!out) return E_POINTER;
          auto* a = static_cast<MessageArgs*>(self);
          // Slot 5 is the string-only reading of a message and refuses one that was not sent as a
          // string; slot 4 hands out the text of either sort.
          if (!a->isString) {
            *out = nullptr;
            return E_INVALIDARG;
          }
          *out = coTaskCopy(a->text);
          return S_OK;
        });
    set(
        kMsgArgs, 4, +[](Obj* self, LPWSTR* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = coTaskCopy(static_cast<MessageArgs*>(self)->text);
          return S_OK;
        });
    set(
        kMsgArgs, 3, +[](Obj* self, LPWSTR* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = coTaskCopy(static_cast<MessageArgs*>(self)->source);
          return S_OK;
        });
    set(
        kPermArgs, 3, +[](Obj* self, LPWSTR* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = coTaskCopy(static_cast<PermissionArgs*>(self)->uri);
          return S_OK;
        });
    set(
        kNewWinArgs, 8, +[](Obj* self, BOOL* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<NewWindowArgs*>(self)->user;
          return S_OK;
        });
    set(
        kNavArgs, 3, +[](Obj* self, LPWSTR* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = coTaskCopy(static_cast<NavArgs*>(self)->uri);
          return S_OK;
        });
    set(
        kNavArgs, 4, +[](Obj* self, BOOL* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<NavArgs*>(self)->user;
          return S_OK;
        });
    set(
        kNavArgs, 5, +[](Obj*, BOOL* out) -> HRESULT {
          // No navigation here is marked as a redirect, whichever way it was started.
          if (!out) return E_POINTER;
          *out = FALSE;
          return S_OK;
        });
    set(
        kNavArgs, 7, +[](Obj* self, BOOL* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<NavArgs*>(self)->cancel;
          return S_OK;
        });
    set(
        kNavArgs, 8, +[](Obj* self, BOOL cancel) -> HRESULT {
          static_cast<NavArgs*>(self)->cancel = cancel;
          return S_OK;
        });
    set(
        kNavArgs, 9, +[](Obj* self, uint64_t* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<NavArgs*>(self)->id;
          return S_OK;
        });
    set(
        kPermArgs, 4, +[](Obj* self, int* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<PermissionArgs*>(self)->kind;
          return S_OK;
        });
    set(
        kPermArgs, 7, +[](Obj* self, int state) -> HRESULT {
          static_cast<PermissionArgs*>(self)->state = state;
          return S_OK;
        });
    set(
        kKeyArgs, 3, +[](Obj* self, int* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<KeyArgs*>(self)->eventKind;
          return S_OK;
        });
    set(
        kKeyArgs, 4, +[](Obj* self, UINT* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<KeyArgs*>(self)->vkey;
          return S_OK;
        });
    set(
        kKeyArgs, 6, +[](Obj* self, uint32_t* out) -> HRESULT {
          // RepeatCount, ScanCode, IsExtendedKey, IsMenuKeyDown, WasKeyDown, IsKeyReleased.
          if (!out) return E_POINTER;
          auto* a = static_cast<KeyArgs*>(self);
          // Six 32-bit values in the order of the runtime's key status struct. A key already down
          // reports a repeat count of 2 and WasKeyDown 1; a fresh press reports 1 and 0.
          const uint32_t status[6] = {a->wasKeyDown ? 2u : 1u, 0x1E, 0, 0, a->wasKeyDown ? 1u : 0u, 0};
          // The caller's pointer must have room for all six values, 24 bytes, although it is
          // declared as a pointer to one.
          std::memcpy(out, status, sizeof status);
          return S_OK;
        });
    set(
        kKeyArgs, 8, +[](Obj* self, BOOL handled) -> HRESULT {
          static_cast<KeyArgs*>(self)->handled = handled ? 1 : 0;
          return S_OK;
        });
    set(
        kFailArgs, 3, +[](Obj* self, int* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = static_cast<FailArgs*>(self)->failKind;
          return S_OK;
        });
    set(
        kNewWinArgs, 3, +[](Obj* self, LPWSTR* out) -> HRESULT {
          if (!out) return E_POINTER;
          *out = coTaskCopy(static_cast<NewWindowArgs*>(self)->uri);
          return S_OK;
        });
    set(
        kNewWinArgs, 6, +[](Obj* self, BOOL handled) -> HRESULT {
          static_cast<NewWindowArgs*>(self)->handled = handled ? 1 : 0;
          return S_OK;
        });
  }
};

// Built on the first object and kept for the life of the library, since each object points into
// it.
void* const* table(Kind k) {
  static Tables tables;
  return tables.t[k];
}

template <class T>
T* make(Kind k) {
  // refs stays 0: whoever calls make decides whether there is a creation reference. kind has no
  // default in Obj and must be set here before any query.
  T* o = new T();
  o->vtbl = table(k);
  o->kind = k;
  return o;
}

Controller* newController(HWND parent) {
  auto* c = make<Controller>(kCtl);
  // The creation reference, dropped by completeController once the handler has returned.
  c->refs = 1;
  c->parent = parent;
  c->webview = make<WebView>(kWv);
  c->webview->controller = c;
  c->webview->settings = make<Settings>(kSet);
  // A child window needs a living parent; without one the controller works but paints nothing.
  if (IsWindow(parent)) c->view = createView(c);
  // From here on, events and queries go to this controller's web view, even while an older
  // controller is still open.
  S().ctl = c;
  count("controllers");
  return c;
}

// Null before the first controller and again after a reset, until another controller is made.
WebView* current() { return S().ctl ? S().ctl->webview : nullptr; }

// Arguments that are only IUnknown, handed out with one reference.
Obj* newPlainArgs() {
  Obj* o = make<Obj>(kPlainArgs);
  // Already referenced and listed, so raiseOn does not adopt these arguments a second time.
  o->refs = 1;
  S().args.push_back(o);
  return o;
}

// Calls every handler of the event with the arguments (one reference, the
// stand-in's own, dropped afterwards) and counts the calls.
int raiseOn(WebView* wv, const char* event, void* sender, Obj* args) {
  if (args->refs == 0) {
    args->refs = 1;
    S().args.push_back(args);
  }
  if (!wv) {
    // The reference is dropped even when there is nobody to call, so the "args" total is not left
    // raised.
    release(args);
    return 0;
  }
  int n = 0;
  // A handler may remove registrations, its own included, while it runs.
  const auto list = wv->handlers[event];
  for (const auto& [token, h] : list) {
    // Held during its own call, so a handler that removes its registration is not destroyed before
    // Invoke returns.
    comAddRef(h);
    // The handler's result is ignored; what counts for the tests is what it wrote into the
    // arguments.
    reinterpret_cast<InvokeEvent>(slotOf(h, 3))(h, sender, args);
    comRelease(h);
    ++n;
  }
  // Any references left on the arguments after this are ones a handler took and did not give back.
  release(args);
  return n;
}

int raise(const char* event, void* sender, Obj* args) { return raiseOn(current(), event, sender, args); }

// Set by the image's own TLS callback: whoever maps this library from memory
// must have run it.
int tlsAttached = 0;
// Windows calls this before the library's constructors run, which is why it only sets an int with
// a constant initialiser.
void NTAPI onTls(PVOID, DWORD reason, PVOID) {
  if (reason == DLL_PROCESS_ATTACH) tlsAttached = 1;
}

// Kept out of line so that the exception has to unwind through a real call frame. A negative v
// throws nothing.
[[gnu::noinline]] void throwFor(int v) {
  if (v >= 0) throw std::runtime_error("stand-in " + std::to_string(v));
}

}  // namespace

// Picked up by the C runtime's TLS directory (between .CRT$XLA and .CRT$XLZ).
extern "C" __attribute__((section(".CRT$XLF"), used)) const PIMAGE_TLS_CALLBACK zp_standin_tls = onTls;

extern "C" {

__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    GetAvailableCoreWebView2BrowserVersionString(PCWSTR browserFolder, LPWSTR* versionInfo) {
  (void)browserFolder;
  if (!versionInfo) return E_POINTER;
  *versionInfo = nullptr;
  // A missing runtime takes precedence over a failure set with StandinControl_FailVersion.
  if (!S().runtime) return kFileNotFound;
  if (FAILED(S().versionResult)) return S().versionResult;
  *versionInfo = coTaskCopy(S().version);
  return S_OK;
}

__declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browserFolder, PCWSTR userDataFolder, void* options,
                                             void* handler) {
  (void)browserFolder;
  (void)options;
  // Recorded ahead of all checks, so the folder shows up even for a call that is refused.
  record("userdata", userDataFolder ? userDataFolder : L"<none>");
  if (!handler) return E_INVALIDARG;
  if (!S().runtime) return kFileNotFound;
  // Checked before the failure a test configured, so a caller in the wrong apartment sees the
  // apartment error instead.
  if (const HRESULT hr = apartmentStatus(); FAILED(hr)) return hr;
  if (S().envCallResult != S_OK) return S().envCallResult;
  // The handler is taken once nothing can refuse the call any more; from here its completion is
  // posted and its reference returned there.
  takeHandler(handler, kEnvCompletedH, "CreateCoreWebView2EnvironmentCompleted");
  post([handler] {
    Env* env = nullptr;
    if (S().envWithObject) {
      env = make<Env>(kEnv);
      env->refs = 1;
      S().env = env;
      count("environments");
    }
    reinterpret_cast<InvokeCompleted>(slotOf(handler, 3))(handler, S().envResult, env);
    // Drops the creation reference; an environment the handler did not AddRef is left at 0.
    if (env) release(env);
    dropHandler(handler);
  });
  return S_OK;
}

// Call it when nothing is pending: tasks posted earlier still run, and with the fresh
// configuration. Clearing the counters does not release handlers, so one taken before the reset
// and dropped after it takes "handlersHeld" to -1.
__declspec(dllexport) void __cdecl StandinControl_Reset(void) {
  State& s = S();
  s.runtime = true;
  s.version = L"120.0.2210.61";
  s.envCallResult = s.envResult = s.ctlCallResult = s.ctlResult = S_OK;
  s.envWithObject = s.ctlWithObject = true;
  s.delayController = false;
  s.getSettingsResult = s.putSettingResult = S_OK;
  s.controller2 = true;
  s.versionResult = s.scriptResult = S_OK;
  s.failScript = -1;
  s.scripts = 0;
  s.records.clear();
  s.counters.clear();
  s.env = nullptr;
  s.ctl = nullptr;
  s.args.clear();
  // Only the list is emptied; the strings themselves are the program's to free.
  s.strings.clear();
}

__declspec(dllexport) void __cdecl StandinControl_SetVersion(const wchar_t* version) {
  // Null only marks the runtime as missing and leaves the version text; a later call with a
  // version brings the runtime back.
  S().runtime = version != nullptr;
  if (version) S().version = version;
}
__declspec(dllexport) void __cdecl StandinControl_FailEnvironmentCall(HRESULT hr) { S().envCallResult = hr; }
__declspec(dllexport) void __cdecl StandinControl_CompleteEnvironment(HRESULT hr, int withEnvironment) {
  S().envResult = hr;
  S().envWithObject = withEnvironment != 0;
}
__declspec(dllexport) void __cdecl StandinControl_FailControllerCall(HRESULT hr) { S().ctlCallResult = hr; }
__declspec(dllexport) void __cdecl StandinControl_CompleteController(HRESULT hr, int withController) {
  S().ctlResult = hr;
  S().ctlWithObject = withController != 0;
}
// Looked at when a controller is requested, so it must be set before that call; a completion
// already posted is not held back.
__declspec(dllexport) void __cdecl StandinControl_DelayController(int on) { S().delayController = on != 0; }
__declspec(dllexport) void __cdecl StandinControl_SupportController2(int on) { S().controller2 = on != 0; }
__declspec(dllexport) void __cdecl StandinControl_FailSettings(HRESULT getSettings, HRESULT put) {
  S().getSettingsResult = getSettings;
  S().putSettingResult = put;
}

__declspec(dllexport) void __cdecl StandinControl_FailScript(int which, HRESULT hr) {
  S().failScript = which;
  S().scriptResult = hr;
}
__declspec(dllexport) void __cdecl StandinControl_FailVersion(HRESULT hr) { S().versionResult = hr; }

__declspec(dllexport) int __cdecl StandinControl_RecordCount(const char* list) {
  // Uses find so that asking does not create a list. An unknown name answers 0, so a misspelt list
  // looks just like an empty one.
  auto it = S().records.find(list);
  return it == S().records.end() ? 0 : static_cast<int>(it->second.size());
}

__declspec(dllexport) int __cdecl StandinControl_Record(const char* list, int index, wchar_t* buf, int cap) {
  auto it = S().records.find(list);
  if (it == S().records.end() || index < 0 || index >= static_cast<int>(it->second.size())) return -1;
  const std::wstring& text = it->second[static_cast<size_t>(index)];
  // Copies at most cap - 1 units and always terminates, but the result is the full length. With
  // cap 4, "abcdef" is copied as "abc" and 6 is returned, which is how a caller sees the cut.
  if (buf && cap > 0) {
    const size_t n = std::min(text.size(), static_cast<size_t>(cap - 1));
    std::memcpy(buf, text.data(), n * sizeof(wchar_t));
    buf[n] = L'\0';
  }
  return static_cast<int>(text.size());
}

__declspec(dllexport) int __cdecl StandinControl_Strings(void** out, int cap) {
  const auto& v = S().strings;
  // A null out or a small cap limits the copying only; the returned number is the full count.
  for (int i = 0; out && i < cap && i < static_cast<int>(v.size()); ++i) out[i] = v[static_cast<size_t>(i)];
  return static_cast<int>(v.size());
}

__declspec(dllexport) int __cdecl StandinControl_Setting(int putSlot) {
  WebView* wv = current();
  // Setters sit in the even slots from 4 to 20; anything else would index a wrong entry or run
  // past the array.
  if (!wv || putSlot < 4 || putSlot > 20 || putSlot % 2) return -1;
  return wv->settings->put[(putSlot - 4) / 2];
}

__declspec(dllexport) int __cdecl StandinControl_SettingValue(int putSlot) {
  WebView* wv = current();
  if (!wv || putSlot < 4 || putSlot > 20 || putSlot % 2) return -1;
  // Differs from StandinControl_Setting for a setting never put: that one answers -1, this one 1,
  // the default.
  return wv->settings->values[(putSlot - 4) / 2] ? 1 : 0;
}

// Handlers registered on the latest web view now (-1 without one).
__declspec(dllexport) long long __cdecl StandinControl_Registered(void) {
  return current() ? registered(current()) : -1;
}

__declspec(dllexport) int __cdecl StandinControl_Bounds(RECT* bounds) {
  if (!S().ctl || !bounds) return 0;
  *bounds = S().ctl->bounds;
  return 1;
}

__declspec(dllexport) long long __cdecl StandinControl_Counter(const char* name) {
  // A name that was never counted answers 0, the same as one that was misspelt.
  auto it = S().counters.find(name);
  return it == S().counters.end() ? 0 : it->second;
}

__declspec(dllexport) long __cdecl StandinControl_Refs(const char* object) {
  const std::string o = object;
  // -1 means there is no such object, as opposed to 0, an object on which no references are held.
  if (o == "environment") return S().env ? S().env->refs : -1;
  if (o == "controller") return S().ctl ? S().ctl->refs : -1;
  if (o == "webview") return current() ? current()->refs : -1;
  if (o == "settings") return current() ? current()->settings->refs : -1;
  if (o == "args") {
    long sum = 0;
    // Outside an event a sum of 0 means that the handlers gave back each reference they took on
    // arguments.
    for (Obj* a : S().args) sum += a->refs;
    return sum;
  }
  return -1;
}

__declspec(dllexport) int __cdecl StandinControl_PostWebMessageFrom(const wchar_t* source, const wchar_t* text,
                                                                    int asString) {
  auto* a = make<MessageArgs>(kMsgArgs);
  a->text = text ? text : L"";
  a->isString = asString != 0;
  // Without a source, the message counts as sent by the document shown now; a given source stands
  // for another document, such as a frame, and leaves the web view's own address unchanged.
  a->source = source ? source : (current() ? current()->source : L"");
  return raise(kWebMessageReceived, current(), a);
}

__declspec(dllexport) int __cdecl StandinControl_PostWebMessage(const wchar_t* text, int asString) {
  return StandinControl_PostWebMessageFrom(nullptr, text, asString);
}

__declspec(dllexport) int __cdecl StandinControl_RequestPermissionFrom(int kind, const wchar_t* uri) {
  auto* a = make<PermissionArgs>(kPermArgs);
  a->kind = kind;
  a->uri = uri ? uri : (current() ? current()->source : L"");
  raise(kPermissionRequested, current(), a);
  // Readable after the event because arguments are not freed when their last reference goes.
  return a->state;
}

__declspec(dllexport) int __cdecl StandinControl_RequestPermission(int kind) {
  return StandinControl_RequestPermissionFrom(kind, nullptr);
}

__declspec(dllexport) int __cdecl StandinControl_PageNavigate(const wchar_t* uri, int userInitiated) {
  // Unlike the program's Navigate this does not go through the message loop, so the handlers have
  // run and the answer is known on return.
  if (!current() || current()->closed) return -1;
  return navigate(current(), uri ? uri : L"", userInitiated != 0) ? 1 : 0;
}

__declspec(dllexport) int __cdecl StandinControl_PressKey(int kind, unsigned vkey, int wasKeyDown) {
  auto* a = make<KeyArgs>(kKeyArgs);
  a->eventKind = kind;
  a->vkey = vkey;
  a->wasKeyDown = wasKeyDown ? TRUE : FALSE;
  // The sender is the controller, since that is where the program registers for this event.
  raise(kAcceleratorKeyPressed, S().ctl, a);
  return a->handled;
}

__declspec(dllexport) int __cdecl StandinControl_NewWindowBy(const wchar_t* uri, int userInitiated) {
  auto* a = make<NewWindowArgs>(kNewWinArgs);
  a->uri = uri ? uri : L"";
  a->user = userInitiated ? TRUE : FALSE;
  raise(kNewWindowRequested, current(), a);
  return a->handled;
}

__declspec(dllexport) int __cdecl StandinControl_NewWindow(const wchar_t* uri) {
  return StandinControl_NewWindowBy(uri, 1);
}

__declspec(dllexport) int __cdecl StandinControl_FullScreen(int on) {
  if (!current()) return 0;
  // Set before the event is raised, so that a handler asking slot 54 reads the new state.
  current()->fullScreen = on ? TRUE : FALSE;
  return raise(kFullScreenChanged, current(), newPlainArgs());
}

__declspec(dllexport) int __cdecl StandinControl_ProcessFailed(int kind) {
  auto* a = make<FailArgs>(kFailArgs);
  a->failKind = kind;
  return raise(kProcessFailed, current(), a);
}

__declspec(dllexport) int __cdecl StandinControl_Loaded(int v) {
  int bits = tlsAttached ? 1 : 0;
  try {
    throwFor(v);
  } catch (const std::runtime_error& e) {
    if (e.what() == "stand-in " + std::to_string(v)) bits |= 2;
  }
  return bits;
}

// Null without a controller, for one made when its parent was gone, and after Close.
__declspec(dllexport) HWND __cdecl StandinControl_View(void) { return S().ctl ? S().ctl->view : nullptr; }
__declspec(dllexport) COLORREF __cdecl StandinControl_Colour(void) { return kViewColour; }

}  // extern "C"

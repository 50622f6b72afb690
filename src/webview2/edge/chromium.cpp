/*
 * Starts a WebView2 browser in a window and passes its events to the program's callbacks. Embed
 * asks for an environment, whose answer asks for a controller, whose answer subscribes the events;
 * meanwhile Embed pumps the thread's messages until inited is set, on success and failure alike,
 * and LastStartError tells the two apart. Document-start scripts are added asynchronously and
 * counted, and a navigation waits for that count to reach zero. Close undoes the subscriptions
 * before it lets go of the COM objects, and handlers the runtime still holds afterwards do
 * nothing.
 */
#include "webview2/edge/chromium.h"

#include <cstring>

#include "base/ascii.h"
#include "base/log.h"
#include "base/win.h"
#include "webview2/loader/loader.h"

namespace zp::edge {

std::atomic<int32_t> LastStartError{0};

std::atomic<long>& liveCount() {
  static std::atomic<long> n{0};
  return n;
}

namespace {

// Records a failed start-up step: 0 is a failure without a status.
void recordFailure(HRESULT status) { LastStartError.store(status ? status : E_FAIL); }

// Text for a COM call; none when it holds a NUL.
std::optional<std::wstring> wideText(const std::string& s) {
  // The callers hand over c_str(), which is read up to the first NUL, so longer text would run or
  // navigate cut short.
  if (s.find('\0') != std::string::npos) return std::nullopt;
  return win::wide(s);
}

// Runs the thread's messages until done() holds, where the runtime's
// answers arrive; false when the loop ends first (WM_QUIT or an error),
// which counts as a cancelled start unless a failure came before.
template <class Done>
bool pumpUntil(Done done) {
  MSG msg;
  // Tested before a message is fetched: an answer that came during the call itself ends the wait
  // at once instead of blocking in GetMessageW.
  while (!done()) {
    if (GetMessageW(&msg, nullptr, 0, 0) <= 0) {
      int32_t none = 0;
      LastStartError.compare_exchange_strong(none, kCancelled);
      return false;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

}  // namespace

HRESULT STDMETHODCALLTYPE eventHandler::Invoke(IUnknown* sender, IUnknown* args) {
  // Once Close has cleared fn, an event still on its way is answered with S_OK and dropped.
  return fn ? fn(static_cast<ICoreWebView2*>(sender), args) : S_OK;
}

// Wraps f so that it can outlive this object. The wrapper shares the cell life_ points to, not the
// object itself; the destructor sets that cell to null, and a later call then returns S_OK without
// running f.
template <class F>
auto Chromium::bound(F f) {
  return [life = life_, f](auto... a) -> HRESULT {
    Chromium* c = *life;
    return c ? f(*c, a...) : S_OK;
  };
}

Chromium::Chromium() : life_(std::make_shared<Chromium*>(this)) {
  envCompleted = w32::ComRef<EnvCompleted>::adopt(new EnvCompleted(
      kEnvironmentCompletedHandlerIID,
      bound([](Chromium& c, HRESULT st, ICoreWebView2Environment* env) { return c.EnvironmentCompleted(st, env); })));
  controllerCompleted = w32::ComRef<ControllerCompleted>::adopt(new ControllerCompleted(
      kControllerCompletedHandlerIID, bound([](Chromium& c, HRESULT st, ICoreWebView2Controller* ctl) {
        return c.CreateCoreWebView2ControllerCompleted(st, ctl);
      })));
}

// Closes while the cell behind life_ still points here, and clears it last, so callbacks raised
// during Close reach a whole object and later ones reach none.
Chromium::~Chromium() {
  Close();
  *life_ = nullptr;
}

std::optional<std::wstring> defaultDataFolder() {
  std::wstring exe(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size()));
    if (n == 0) return std::nullopt;
    // A path that does not fit is cut and n equals the buffer size. The buffer then doubles from
    // 260 to 520, 1040 and on up to 33280, where a path that still does not fit ends the search.
    if (n < exe.size()) {
      exe.resize(n);
      break;
    }
    if (exe.size() >= 32768) return std::nullopt;
    exe.resize(exe.size() * 2);
  }
  const size_t slash = exe.find_last_of(L"\\/");
  const std::wstring name = slash == std::wstring::npos ? exe : exe.substr(slash + 1);
  std::wstring appData;
  // The first call gives the length with the terminating NUL and the second the length without it,
  // so the second resize drops the NUL: for a value of 4 characters, 5 and then 4.
  if (const DWORD n = GetEnvironmentVariableW(L"AppData", nullptr, 0); n > 0) {
    appData.resize(n);
    appData.resize(GetEnvironmentVariableW(L"AppData", appData.data(), n));
  }
  // Without AppData the result is the bare program name, a relative path.
  if (appData.empty()) return name;
  if (appData.back() != L'\\' && appData.back() != L'/') appData += L'\\';
  return appData + name;
}

bool Chromium::Embed(HWND parent) {
  // Stored before anything is asked for, as EnvironmentCompleted creates the controller in this
  // window.
  hwnd = parent;
  std::wstring dataPath;
  if (!DataPath.empty()) {
    dataPath = win::wide(DataPath);
  } else {
    auto folder = defaultDataFolder();
    if (!folder) return false;
    dataPath = std::move(*folder);
  }

  auto [status, err] = webviewloader::CreateCoreWebView2EnvironmentWithOptions(
      nullptr, dataPath.c_str(), nullptr,
      static_cast<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*>(envCompleted.get()));
  if (err) {
    log::printf("Error calling Webview2Loader: %v", err);
    LastStartError.store(E_FAIL);
    return false;
  }
  if (status != 0) {
    log::printf("CreateCoreWebView2EnvironmentWithOptions failed: %08x", static_cast<uint32_t>(status));
    LastStartError.store(status);
    return false;
  }

  if (!pumpUntil([&] { return inited.load() != 0; })) return false;
  // The wait also ends when a step has failed, so its end alone does not mean there is a browser.
  if (LastStartError.load() != 0 || !webview) return false;
  // Possible only now, since Init drops scripts while webview is empty. It does not wait for the
  // answer; WaitForScripts does that.
  Init(kBaseScript);
  return true;
}

// Second step of the start. It returns S_OK even on failure, because the outcome reaches Embed
// through LastStartError and inited rather than through the runtime.
HRESULT Chromium::EnvironmentCompleted(HRESULT status, ICoreWebView2Environment* env) {
  if (FAILED(status) || !env) {
    log::printf("Creating environment failed with %08x", static_cast<uint32_t>(status));
    // A success status that came without an environment is 0 here and is recorded as E_FAIL, so
    // that Embed does not read it as no error.
    recordFailure(status);
    inited.store(1);
    return S_OK;
  }
  environment = w32::ComRef<ICoreWebView2Environment>::retain(env);
  // A call refused outright would never complete; it ends the wait as a
  // failed controller instead of leaving the window waiting for ever.
  const HRESULT hr = env->CreateCoreWebView2Controller(hwnd, controllerCompleted.get());
  if (FAILED(hr)) CreateCoreWebView2ControllerCompleted(hr, nullptr);
  return S_OK;
}

HRESULT Chromium::CreateCoreWebView2ControllerCompleted(HRESULT status, ICoreWebView2Controller* ctl) {
  if (inited.load() != 0) return S_OK;  // the wait already ended; a late answer changes nothing
  w32::ComRef<ICoreWebView2> wv;
  // Reuses status, so a failure to get the browser from the controller takes the same path as a
  // failed controller.
  if (SUCCEEDED(status) && ctl) status = ctl->get_CoreWebView2(wv.out());
  if (FAILED(status) || !ctl || !wv) {
    log::printf("Creating controller failed with %08x", static_cast<uint32_t>(status));
    recordFailure(status);
    inited.store(1);
    return S_OK;
  }
  controller = w32::ComRef<ICoreWebView2Controller>::retain(ctl);
  webview = std::move(wv);

  // No resource filter is added, so WebResourceRequested would never be raised.
  subscribe(events::WebMessageReceived, bound([](Chromium& c, ICoreWebView2* s, IUnknown* a) {
              return c.MessageReceived(s, static_cast<ICoreWebView2WebMessageReceivedEventArgs*>(a));
            }));
  subscribe(events::PermissionRequested, bound([](Chromium& c, ICoreWebView2* s, IUnknown* a) {
              return c.PermissionRequested(s, static_cast<ICoreWebView2PermissionRequestedEventArgs*>(a));
            }));
  subscribe(events::NavigationCompleted,
            bound([](Chromium& c, ICoreWebView2* s, IUnknown* a) { return c.NavigationCompleted(s, a); }));
  subscribe(events::NavigationStarting, bound([](Chromium& c, ICoreWebView2* s, IUnknown* a) {
              return c.NavigationStarting(s, static_cast<ICoreWebView2NavigationStartingEventArgs*>(a));
            }));
  // Raised as a new top-level document starts, not for navigations inside one.
  subscribe(events::ContentLoading, bound([](Chromium& c, ICoreWebView2*, IUnknown*) {
              ++c.document_;
              return S_OK;
            }));
  {
    auto h = w32::ComRef<eventHandler>::adopt(new eventHandler(kAcceleratorKeyPressedHandlerIID));
    h->fn = bound([](Chromium& c, ICoreWebView2* s, IUnknown* a) {
      // The common handler types every sender as ICoreWebView2, but this event is raised by the
      // controller, so the pointer is cast back to what it is.
      return c.AcceleratorKeyPressed(reinterpret_cast<ICoreWebView2Controller*>(s),
                                     static_cast<ICoreWebView2AcceleratorKeyPressedEventArgs*>(a));
    });
    // The null remove member marks the one event registered on the controller instead of the
    // browser; Close picks the matching removal by it.
    Registration r{nullptr, {}, std::move(h)};
    if (SUCCEEDED(controller->add_AcceleratorKeyPressed(r.handler.get(), &r.token))) {
      registrations_.push_back(std::move(r));
    }
  }
  inited.store(1);
  // Focus was called before there was a controller and could only be noted; it is carried out now.
  if (focusOnInit) Focus();
  return S_OK;
}

HRESULT Chromium::MessageReceived(ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (!args) return S_OK;
  if (TrustedDocument) {
    w32::CoTaskString source;
    // A source that cannot be read is judged as an empty address, so TrustedDocument must be able
    // to take one.
    const std::string from = FAILED(args->get_Source(source.out())) ? std::string() : source.text();
    if (!TrustedDocument(from)) {
      // The message text of a refused document is not read; the callback gets its address only.
      if (OnUntrustedMessage) OnUntrustedMessage(from);
      return S_OK;
    }
  }
  w32::CoTaskString message;
  args->TryGetWebMessageAsString(message.out());
  // Set just for the length of the callback, so code called from it can tell which document sent
  // the message even though document_ moves on with later ones.
  messageDocument_ = document_;
  if (MessageCallback) MessageCallback(message.text());
  messageDocument_.reset();
  return S_OK;
}

HRESULT Chromium::NavigationStarting(ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
  if (!args || !NavigationStartingCallback) return S_OK;
  w32::CoTaskString uri;
  BOOL user = FALSE;
  args->get_Uri(uri.out());
  args->get_IsUserInitiated(&user);
  // False from the callback cancels the navigation; with no callback set each one goes ahead.
  if (!NavigationStartingCallback(uri.text(), user != FALSE)) args->put_Cancel(TRUE);
  return S_OK;
}

// Without a TrustedDocument test every document counts as trusted. With one, a missing browser or
// an unreadable address counts as not trusted.
bool Chromium::ShowsTrustedDocument() {
  if (!TrustedDocument) return true;
  if (!webview) return false;
  w32::CoTaskString source;
  if (FAILED(webview->get_Source(source.out()))) return false;
  return TrustedDocument(source.text());
}

HRESULT Chromium::PermissionRequested(ICoreWebView2*, ICoreWebView2PermissionRequestedEventArgs* args) {
  if (!args) return S_OK;
  PermissionKind kind = 0;
  args->get_PermissionKind(&kind);
  PermissionState state = kPermissionDefault;
  // The global setting wins over the one for the kind, and a kind without an entry stays at the
  // default. Whatever was chosen must then pass the document test below.
  if (globalPermission) {
    state = *globalPermission;
  } else if (auto it = permissions.find(kind); it != permissions.end()) {
    state = it->second;
  }
  if (state != kPermissionDefault && TrustedDocument) {
    // Only for a trusted document asking while one is shown at the top; a
    // frame of the same origin is not told apart by these arguments.
    w32::CoTaskString uri;
    args->get_Uri(uri.out());
    if (!TrustedDocument(uri.text()) || !ShowsTrustedDocument()) state = kPermissionDefault;
  }
  args->put_State(state);
  return S_OK;
}

HRESULT Chromium::AcceleratorKeyPressed(ICoreWebView2Controller*, ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
  if (!AcceleratorKeyCallback || !args) return S_OK;
  // Stays -1 when the kind cannot be read, which is then treated as no key press.
  KeyEventKind kind = -1;
  args->get_KeyEventKind(&kind);
  if (kind == kKeyDown || kind == kSystemKeyDown) {
    UINT vkey = 0;
    PhysicalKeyStatus status{};
    args->get_VirtualKey(&vkey);
    args->get_PhysicalKeyStatus(&status);
    // A held key repeats with WasKeyDown set; those repeats skip the callback and are left to the
    // browser, so a shortcut fires once per press.
    if (!status.WasKeyDown) {
      args->put_Handled(AcceleratorKeyCallback(vkey) ? TRUE : FALSE);
      return S_OK;
    }
  }
  args->put_Handled(FALSE);
  return S_OK;
}

HRESULT Chromium::NavigationCompleted(ICoreWebView2* sender, IUnknown* args) {
  if (NavigationCompletedCallback) NavigationCompletedCallback(sender, args);
  return S_OK;
}

void Chromium::Navigate(const std::string& url) {
  auto w = wideText(url);
  if (!webview || !w) return;
  // A page that started now could miss scripts still being added, so the address is kept until
  // ScriptAdded counts the last one. Only one is kept: after Navigate(a) and Navigate(b) with
  // scripts pending, b alone is opened.
  if (pendingScripts_ > 0) {
    deferred_ = std::move(*w);
    return;
  }
  // After a script has failed to be added no page is opened, as it would run without that script.
  if (SUCCEEDED(scriptFailure_)) webview->Navigate(w->c_str());
}

void Chromium::Init(const std::string& script) {
  // With a check of "x" the script becomes "if(x){", the script and "}" on lines of their own. The
  // line break before the brace keeps a script that ends in a // comment from swallowing it.
  // Top-level let and const become local to that block.
  auto w = wideText(TrustedDocumentCheck.empty() ? script : "if(" + TrustedDocumentCheck + "){\n" + script + "\n}");
  if (!webview || !w) return;
  auto h = w32::ComRef<Completion<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, LPCWSTR>>::adopt(
      new Completion<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, LPCWSTR>(
          kAddScriptCompletedHandlerIID, bound([](Chromium& c, HRESULT st, LPCWSTR) { return c.ScriptAdded(st); })));
  // Counted first: an answer may come before the call returns.
  ++pendingScripts_;
  const HRESULT hr = webview->AddScriptToExecuteOnDocumentCreated(w->c_str(), h.get());
  // A refused call gets no answer, so its failure is reported by hand; otherwise the count would
  // stay above zero and hold back navigation for good.
  if (FAILED(hr)) ScriptAdded(hr);
}

HRESULT Chromium::ScriptAdded(HRESULT status) {
  // Close sets the count to zero, and an answer that comes after it must not take the count below
  // that.
  if (pendingScripts_ > 0) --pendingScripts_;
  if (FAILED(status)) {
    log::printf("Adding a document-start script failed with %08x", static_cast<uint32_t>(status));
    // The first failure is kept, and it is recorded before the check below, so a failure of the
    // last script still stops the deferred navigation.
    if (SUCCEEDED(scriptFailure_)) scriptFailure_ = status;
  }
  if (pendingScripts_ == 0 && deferred_) {
    const std::wstring url = std::move(*deferred_);
    deferred_.reset();
    if (webview && SUCCEEDED(scriptFailure_)) webview->Navigate(url.c_str());
  }
  return S_OK;
}

bool Chromium::WaitForScripts() {
  // Close ends this wait too, by setting the count to zero, which is why webview is tested again
  // below.
  if (!pumpUntil([&] { return pendingScripts_ <= 0; })) return false;
  if (FAILED(scriptFailure_)) {
    LastStartError.store(scriptFailure_);
    return false;
  }
  if (!webview) {  // closed meanwhile
    int32_t none = 0;
    LastStartError.compare_exchange_strong(none, kCancelled);
    return false;
  }
  return true;
}

// Handlers are removed while the browser and controller still exist, then the controller is
// closed, and only then are the references dropped. A second call, such as the destructor's after
// an explicit Close, finds empty lists and references and does nothing.
void Chromium::Close() {
  for (Registration& r : registrations_) {
    if (!r.remove) {
      if (controller) controller->remove_AcceleratorKeyPressed(r.token);
    } else if (webview) {
      (webview.get()->*r.remove)(r.token);
    }
    // The runtime may keep its own reference to the handler, so letting go of ours is not enough
    // to silence it.
    r.handler->fn = nullptr;
  }
  registrations_.clear();
  if (controller) controller->Close();
  webview.reset();
  controller.reset();
  environment.reset();
  deferred_.reset();
  pendingScripts_ = 0;  // answers that come now change nothing
}

void Chromium::Eval(const std::string& script) {
  auto w = wideText(script);
  // The null handler means that neither the script's result nor its failure is reported.
  if (webview && w) webview->ExecuteScript(w->c_str(), nullptr);
}

void Chromium::Resize() {
  if (!controller) return;
  RECT bounds{};
  GetClientRect(hwnd, &bounds);
  controller->put_Bounds(bounds);
}

void Chromium::Focus() {
  if (controller) controller->MoveFocus(0);
  else focusOnInit = true;
}

Error Chromium::NotifyParentWindowPositionChanged() {
  // No controller counts as success, so moving the window before the browser exists gives no
  // error.
  if (!controller) return {};
  return w32::CheckHRESULT(controller->NotifyParentWindowPositionChanged(), "NotifyParentWindowPositionChanged");
}

Result<w32::ComRef<ICoreWebView2Settings>> Chromium::GetSettings() {
  if (!webview) return Error("get_Settings: the browser does not exist");
  w32::ComRef<ICoreWebView2Settings> settings;
  if (Error err = w32::CheckHRESULT(webview->get_Settings(settings.out()), "get_Settings")) return err;
  return settings;
}

void Chromium::Reload() {
  if (webview) webview->Reload();
}

// Needs a live webview; addEvent tests that for outside callers. On success the handler is kept
// with the token and the removal method that Close needs; on failure nothing is registered and
// false is returned.
bool Chromium::subscribe(const Event& event, std::function<HRESULT(ICoreWebView2*, IUnknown*)> fn) {
  auto h = w32::ComRef<eventHandler>::adopt(new eventHandler(*event.handlerIID));
  h->fn = std::move(fn);
  Registration r{event.remove, {}, std::move(h)};
  if (FAILED((webview.get()->*event.add)(r.handler.get(), &r.token))) {
    r.handler->fn = nullptr;
    return false;
  }
  registrations_.push_back(std::move(r));
  return true;
}

// Works only between a successful start and Close. The callback is not wrapped in bound(), so it
// is Close clearing fn that keeps it from running later.
bool Chromium::addEvent(const Event& event, std::function<HRESULT(ICoreWebView2* sender, IUnknown* args)> fn) {
  if (!webview) return false;
  return subscribe(event, std::move(fn));
}

bool Chromium::OnProcessFailed(std::function<void(int32_t)> cb) {
  return addEvent(events::ProcessFailed, [cb = std::move(cb)](ICoreWebView2*, IUnknown* args) {
    // The callback gets -1 when the kind cannot be read, so it hears of the failure in any case.
    ProcessFailedKind kind = -1;
    if (args) static_cast<ICoreWebView2ProcessFailedEventArgs*>(args)->get_ProcessFailedKind(&kind);
    if (cb) cb(kind);
    return S_OK;
  });
}

bool Chromium::OnNewWindow(std::function<bool(const std::string&, bool)> cb) {
  return addEvent(events::NewWindowRequested, [cb = std::move(cb)](ICoreWebView2*, IUnknown* args) {
    if (!args) return S_OK;
    auto* a = static_cast<ICoreWebView2NewWindowRequestedEventArgs*>(args);
    w32::CoTaskString uri;
    BOOL user = FALSE;
    a->get_Uri(uri.out());
    a->get_IsUserInitiated(&user);
    // True from the callback marks the request as handled, which keeps the runtime from opening a
    // window of its own; false, or no callback, leaves the request to the runtime.
    if (cb && cb(uri.text(), user != FALSE)) a->put_Handled(TRUE);
    return S_OK;
  });
}

bool Chromium::OnFullScreenChanged(std::function<void(bool)> cb) {
  // This may be captured directly because the destructor runs Close, which clears the handler
  // before the object is gone.
  return addEvent(events::FullScreenChanged, [this, cb = std::move(cb)](ICoreWebView2*, IUnknown*) {
    BOOL contains = FALSE;
    if (webview) webview->get_ContainsFullScreenElement(&contains);
    if (cb) cb(contains != FALSE);
    return S_OK;
  });
}

// Takes 32 hex digits, the dashed form of 36 characters, or that form in braces, 38 characters;
// nothing for other text. Braces around undashed digits make 34 characters and are refused.
std::optional<GUID> NewGUID(std::string_view text) {
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return std::nullopt;
    text = text.substr(1, 36);
  }
  const bool dashed = text.size() == 36;
  if (!dashed && text.size() != 32) return std::nullopt;
  // IIDFromString takes the braced form only, and systems differ in what
  // else they let through: the shape is checked here.
  std::wstring braced = L"{";
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // In the dashed form, groups of 8, 4, 4 and 4 digits put the dashes at 8, 13, 18 and 23. They
    // are checked and skipped here, as the line below that counts digits puts them back for both
    // forms.
    if (dashed && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    if (ascii::hexValue(text[i]) < 0) return std::nullopt;
    // Counts digits rather than positions, so a dash goes in before the 9th, 13th, 17th and 21st
    // digit: 00112233445566778899aabbccddeeff becomes {00112233-4455-6677-8899-aabbccddeeff}.
    if (digits == 8 || digits == 12 || digits == 16 || digits == 20) braced += L'-';
    braced += static_cast<wchar_t>(text[i]);
    ++digits;
  }
  braced += L'}';
  GUID g{};
  if (FAILED(IIDFromString(braced.c_str(), &g))) return std::nullopt;
  return g;
}

// The result is empty when ctl is null or does not offer the interface, so callers must test it
// before use.
w32::ComRef<ICoreWebView2Controller2> GetICoreWebView2Controller2(ICoreWebView2Controller* ctl) {
  w32::ComRef<ICoreWebView2Controller2> out;
  static const std::optional<GUID> iid = NewGUID(kController2IID);
  if (!ctl || !iid) return out;
  if (FAILED(ctl->QueryInterface(*iid, reinterpret_cast<void**>(out.out())))) out.out();
  return out;
}

// Uses ctl unchecked, so an empty result of GetICoreWebView2Controller2 must not be passed on.
Error PutDefaultBackgroundColor(ICoreWebView2Controller2* ctl, Color color) {
  return w32::CheckHRESULT(ctl->put_DefaultBackgroundColor(color), "put_DefaultBackgroundColor");
}
// This and the setters below use s unchecked; GetSettings returns an error when there is no
// browser, and that must be tested first.
Error PutIsStatusBarEnabled(ICoreWebView2Settings* s, bool on) {
  return w32::CheckHRESULT(s->put_IsStatusBarEnabled(on ? TRUE : FALSE), "put_IsStatusBarEnabled");
}
Error PutAreDevToolsEnabled(ICoreWebView2Settings* s, bool on) {
  return w32::CheckHRESULT(s->put_AreDevToolsEnabled(on ? TRUE : FALSE), "put_AreDevToolsEnabled");
}
Error PutAreDefaultContextMenusEnabled(ICoreWebView2Settings* s, bool on) {
  return w32::CheckHRESULT(s->put_AreDefaultContextMenusEnabled(on ? TRUE : FALSE),
                           "put_AreDefaultContextMenusEnabled");
}
Error PutIsZoomControlEnabled(ICoreWebView2Settings* s, bool on) {
  return w32::CheckHRESULT(s->put_IsZoomControlEnabled(on ? TRUE : FALSE), "put_IsZoomControlEnabled");
}

}  // namespace zp::edge

// What the host window drives of the browser that fills it.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace zp::webview2 {

class Browser {
 public:
  virtual ~Browser() = default;
  // Creates the browser in the window; returns when it is ready or has failed.
  virtual bool Embed(HWND hwnd) = 0;
  virtual void Eval(const std::string& script) = 0;
  virtual void Focus() = 0;
  virtual void Init(const std::string& script) = 0;
  virtual void Navigate(const std::string& url) = 0;
  virtual Error NotifyParentWindowPositionChanged() = 0;
  virtual void Resize() = 0;
  // Waits until the document-start scripts added so far are in place; false
  // when one could not be added or the wait was cut short.
  virtual bool WaitForScripts() = 0;
  // Lets go of the browser: no event reaches the program afterwards.
  virtual void Close() = 0;
};

}  // namespace zp::webview2

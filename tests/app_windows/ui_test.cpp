/*
 * Checks the helpers that find, read and press message boxes against real boxes of this process.
 * MessageBoxW blocks its thread until it is answered, so each box runs in an async task while the
 * test thread waits for it by process and caption, presses a button and then collects the result.
 * The press has to come before get(), which would otherwise wait forever.
 */
#include <gtest/gtest.h>

#include <future>

#include "support/ui_windows.h"

namespace zp::test::ui {
namespace {

TEST(UiAutomation, ReadsAndPressesARealMessageBox) {
  struct Case {
    UINT flags;
    Icon icon;
    std::vector<int> buttons;
    int press;
  };
  const Case cases[] = {
      {MB_YESNO | MB_ICONWARNING, Icon::Warning, {IDYES, IDNO}, IDNO},
      {MB_YESNO | MB_ICONWARNING, Icon::Warning, {IDYES, IDNO}, IDYES},
      {MB_OK | MB_ICONERROR, Icon::Error, {IDOK}, IDOK},
      {MB_OKCANCEL | MB_ICONINFORMATION, Icon::Information, {IDOK, IDCANCEL}, IDCANCEL},
      {MB_OK, Icon::None, {IDOK}, IDOK},
  };
  for (const Case& c : cases) {
    auto answer = std::async(std::launch::async, [&] {
      return MessageBoxW(nullptr, L"First line \u00e9\u4e2d\n\nThird line", L"Probe caption", c.flags);
    });
    const auto box = waitForMessageBox(GetCurrentProcessId(), "Probe caption");
    ASSERT_TRUE(box) << "no box for flags " << c.flags;
    EXPECT_EQ(box->text, "First line \u00e9\u4e2d\n\nThird line");
    EXPECT_EQ(box->icon, c.icon) << c.flags;
    EXPECT_EQ(box->buttonIds(), c.buttons) << c.flags;
    // A refused press must leave the box open, since the real press on the next line still needs
    // it.
    EXPECT_FALSE(press(*box, 12345)) << "a button the box does not have";
    ASSERT_TRUE(press(*box, c.press));
    EXPECT_EQ(answer.get(), c.press);
    EXPECT_TRUE(waitGone(box->hwnd));
  }
}

TEST(UiAutomation, TellsBoxesApartByCaptionAndProcess) {
  auto a = std::async(std::launch::async, [] { return MessageBoxW(nullptr, L"a", L"Box A", MB_OK); });
  auto b = std::async(std::launch::async, [] { return MessageBoxW(nullptr, L"b", L"Box B", MB_YESNO); });
  // The captions decide which box is found, whichever of the two threads shows its box first.
  const auto boxB = waitForMessageBox(GetCurrentProcessId(), "Box B");
  const auto boxA = waitForMessageBox(GetCurrentProcessId(), "Box A");
  ASSERT_TRUE(boxA && boxB);
  EXPECT_EQ(boxA->text, "a");
  EXPECT_EQ(boxB->text, "b");
  // The short timeout bounds a search that is expected to find nothing.
  EXPECT_FALSE(waitForMessageBox(GetCurrentProcessId() + 4, "Box A", std::chrono::milliseconds(300)))
      << "another process has no such box";
  EXPECT_EQ(messageBoxes(GetCurrentProcessId()).size(), 2u);
  ASSERT_TRUE(press(*boxB, IDYES));
  ASSERT_TRUE(press(*boxA, IDOK));
  EXPECT_EQ(b.get(), IDYES);
  EXPECT_EQ(a.get(), IDOK);
}

}  // namespace
}  // namespace zp::test::ui

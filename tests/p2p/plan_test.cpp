// The piece priorities of a torrent worked out from its state alone: no
// session, no peers.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "p2p/plan.h"

namespace zp::p2p {
namespace {

// Ten pieces; the chosen file covers pieces 2 to 6.
PiecePlan chosen() {
  PiecePlan p;
  p.base.assign(10, prio::none);
  for (int i = 2; i <= 6; ++i) p.base[static_cast<size_t>(i)] = prio::normal;
  return p;
}

TEST(PiecePlan, PrioritiesFromTheState) {
  struct Case {
    std::string name;
    std::function<void(PiecePlan&)> state;
    std::vector<std::uint8_t> want;
  };
  const Case cases[] = {
      {"the chosen file alone", [](PiecePlan&) {}, {0, 0, 4, 4, 4, 4, 4, 0, 0, 0}},
      {"readahead above the file, the nearest higher",
       [](PiecePlan& p) {
         p.want(3, prio::soon);
         p.want(4, prio::ahead);
         p.want(8, prio::ahead);  // beyond the file: still fetched for the reader
       },
       {0, 0, 4, 6, 5, 4, 4, 0, 5, 0}},
      {"the highest level any reader asks",
       [](PiecePlan& p) {
         p.want(5, prio::ahead);
         p.want(5, prio::soon);
       },
       {0, 0, 4, 4, 4, 6, 4, 0, 0, 0}},
      {"a held piece on top", [](PiecePlan& p) { p.held.insert(6); }, {0, 0, 4, 4, 4, 4, 7, 0, 0, 0}},
      {"the opening guess on top", [](PiecePlan& p) { p.opening = 2; }, {0, 0, 7, 4, 4, 4, 4, 0, 0, 0}},
      {"out of turn: the background stops, readahead and held go on",
       [](PiecePlan& p) {
         p.held.insert(5);
         p.outOfTurn = 1;
         p.want(6, prio::soon);
       },
       {0, 0, 0, 0, 0, 7, 6, 0, 0, 0}},
      {"a reader that stops asking leaves the file's own priority",
       [](PiecePlan& p) {
         p.want(3, prio::soon);
         p.want(3, prio::ahead);
         p.unwant(3, prio::soon);
         p.want(4, prio::soon);
         p.unwant(4, prio::soon);
         p.unwant(4, prio::soon);  // once too often: ignored
       },
       {0, 0, 4, 5, 4, 4, 4, 0, 0, 0}},
      {"no file chosen yet: nothing but the opening",
       [](PiecePlan& p) {
         p.base.assign(10, prio::none);
         p.opening = 0;
       },
       {7, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    PiecePlan p = chosen();
    c.state(p);
    EXPECT_EQ(p.priorities(), c.want) << c.name;
    for (int i = 0; i < 10; ++i) EXPECT_EQ(p.priority(i), c.want[static_cast<size_t>(i)]) << c.name << " " << i;
  }
  // Outside the torrent: nothing, unless a reader holds it.
  PiecePlan p = chosen();
  EXPECT_EQ(p.priority(-1), prio::none);
  EXPECT_EQ(p.priority(10), prio::none);
}

// The nudge out of a false "finished" looks at whether a piece the plan
// fetches is still missing.
TEST(PiecePlan, WantsMore) {
  std::vector<bool> fileHad(10, false);
  for (int i = 2; i <= 6; ++i) fileHad[static_cast<size_t>(i)] = true;
  struct Case {
    std::string name;
    std::function<void(PiecePlan&)> state;
    std::vector<bool> have;
    bool want;
  };
  const Case cases[] = {
      {"the file had", [](PiecePlan&) {}, fileHad, false},
      {"a file piece missing", [](PiecePlan&) {}, std::vector<bool>(10, false), true},
      {"a readahead piece beyond the file missing", [](PiecePlan& p) { p.want(8, prio::ahead); }, fileHad, true},
      {"a held piece missing", [](PiecePlan& p) { p.held.insert(9); }, fileHad, true},
      {"quiet, only the background missing",
       [](PiecePlan& p) {
         p.held.insert(2);
         p.outOfTurn = 1;
       },
       [] {
         std::vector<bool> h(10, false);
         h[2] = true;
         return h;
       }(),
       false},
      {"a short have list counts as missing", [](PiecePlan&) {}, std::vector<bool>(3, true), true},
  };
  for (const Case& c : cases) {
    PiecePlan p = chosen();
    c.state(p);
    EXPECT_EQ(p.wantsMore(c.have), c.want) << c.name;
  }
}

// Choosing a file sets the base: its pieces, whole or in part, at normal
// priority, every other at none, and its first piece as the opening guess.
TEST(PiecePlan, ChoosingAFile) {
  struct Case {
    std::string name;
    int64_t offset, size;
    std::vector<std::uint8_t> base;
    int opening;
  };
  // Ten pieces of 100 bytes.
  const Case cases[] = {
      {"inside one piece", 210, 50, {0, 0, 4, 0, 0, 0, 0, 0, 0, 0}, 2},
      {"across pieces, ending on a boundary", 150, 250, {0, 4, 4, 4, 0, 0, 0, 0, 0, 0}, 1},
      {"one byte past a boundary", 100, 101, {0, 4, 4, 0, 0, 0, 0, 0, 0, 0}, 1},
      {"the last piece, shorter than the others", 950, 30, {0, 0, 0, 0, 0, 0, 0, 0, 0, 4}, 9},
      {"an empty file fetches nothing", 300, 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
  };
  for (const Case& c : cases) {
    PiecePlan p = chosen();
    p.opening = 5;
    p.choose(10, c.offset, c.size, 100);
    EXPECT_EQ(p.base, c.base) << c.name;
    EXPECT_EQ(p.opening, c.opening) << c.name;
  }
  // A reader's readahead and held pieces stay as they were.
  PiecePlan p = chosen();
  p.held.insert(8);
  p.want(9, prio::ahead);
  p.choose(10, 0, 100, 100);
  EXPECT_EQ(p.priorities(), (std::vector<std::uint8_t>{7, 0, 0, 0, 0, 0, 0, 0, 7, 5}));
}

// Before a file is picked, the opening guess is the first piece of the
// largest file.
TEST(PiecePlan, OpeningGuess) {
  using Files = std::vector<std::pair<int64_t, int64_t>>;
  struct Case {
    std::string name;
    Files files;
    int want;
  };
  const Case cases[] = {
      {"one file", {{0, 1000}}, 0},
      {"the largest, not the first", {{0, 100}, {100, 5000}, {5100, 200}}, 1},
      {"of two equally large, the first", {{0, 300}, {300, 300}}, 0},
      {"no files", {}, -1},
      {"only empty files", {{0, 0}, {0, 0}}, -1},
  };
  for (const Case& c : cases) EXPECT_EQ(openingGuess(c.files, 100), c.want) << c.name;
}

}  // namespace
}  // namespace zp::p2p

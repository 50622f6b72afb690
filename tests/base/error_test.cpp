// The kind an error carries beside its text: what callers decide on, kept
// through copies and results, counted in equality, and never shown: the text
// people and logs see is the message alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace zp {
namespace {

struct Case {
  const char* name;
  Error err;
  bool set;
  ErrorKind kind;
  int status;
  std::string shown;  // as %v prints it
};

std::vector<Case> cases() {
  return {
      {"no error", Error(), false, ErrorKind::Other, 0, "<nil>"},
      {"text alone", Error("boom"), true, ErrorKind::Other, 0, "boom"},
      {"empty text is still an error", Error(""), true, ErrorKind::Other, 0, ""},
      {"http status", Error::httpStatus(404, "HTTP 404"), true, ErrorKind::HttpStatus, 404, "HTTP 404"},
      {"http status 0", Error::httpStatus(0, "HTTP 0"), true, ErrorKind::HttpStatus, 0, "HTTP 0"},
      {"no space", Error(ErrorKind::NoSpace, "not enough free space on this drive"), true, ErrorKind::NoSpace, 0,
       "not enough free space on this drive"},
      {"insecure redirect", Error(ErrorKind::InsecureRedirect, "the link redirects from https to http"), true,
       ErrorKind::InsecureRedirect, 0, "the link redirects from https to http"},
      {"not marked", Error(ErrorKind::NotMarked, "cannot mark: access is denied"), true, ErrorKind::NotMarked, 0,
       "cannot mark: access is denied"},
      // A kind given with no status keeps 0: only httpStatus sets one.
      {"http kind without a status", Error(ErrorKind::HttpStatus, "HTTP 500"), true, ErrorKind::HttpStatus, 0,
       "HTTP 500"},
  };
}

TEST(Error, KindTravelsWithTheTextAndIsNeverShown) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(c.err), c.set);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.status(), c.status);
    EXPECT_EQ(format("%v", c.err), c.shown);

    // Through a copy, and through a Result of either form.
    const Error copy = c.err;
    EXPECT_EQ(copy.kind(), c.kind);
    EXPECT_EQ(copy.status(), c.status);
    const Result<std::string> alone = c.err;
    EXPECT_EQ(alone.ok(), !c.set);
    EXPECT_EQ(alone.error().kind(), c.kind);
    EXPECT_EQ(alone.error().status(), c.status);
    const Result<std::string> both("partial", c.err);
    EXPECT_EQ(both.value(), "partial");
    EXPECT_EQ(both.error().kind(), c.kind);
    EXPECT_EQ(both.error().status(), c.status);
  }
}

// Errors that share a text but not a kind or a status are different errors:
// equality must not let a plain text pass for a kind a caller decides on.
TEST(Error, EqualOnlyInTextKindAndStatus) {
  const std::vector<std::pair<const char*, Error>> errs = {
      {"none", Error()},
      {"empty text", Error("")},
      {"text HTTP 404", Error("HTTP 404")},
      {"status 404", Error::httpStatus(404, "HTTP 404")},
      {"status 403 with the text of 404", Error::httpStatus(403, "HTTP 404")},
      {"status 404, other text", Error::httpStatus(404, "not found")},
      {"text of no space", Error("not enough free space on this drive")},
      {"no space", Error(ErrorKind::NoSpace, "not enough free space on this drive")},
      {"insecure redirect", Error(ErrorKind::InsecureRedirect, "not enough free space on this drive")},
      {"not marked", Error(ErrorKind::NotMarked, "not enough free space on this drive")},
  };
  for (size_t i = 0; i < errs.size(); ++i) {
    for (size_t j = 0; j < errs.size(); ++j) {
      const Error copy = errs[j].second;
      EXPECT_EQ(errs[i].second == copy, i == j) << errs[i].first << " vs " << errs[j].first;
    }
  }
}

}  // namespace
}  // namespace zp

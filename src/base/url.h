// An address taken apart as RFC 3986's generic syntax reads it. Nothing is
// decoded and nothing beyond the structure is checked: which characters a
// host or user name may hold is each caller's rule.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zp::url {

struct Parts {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;
  std::string userinfo;
  std::string host;        // an IP literal without its brackets
  bool ipLiteral = false;  // the host was written in brackets
  std::string port;        // digits as written, empty when none are given
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

// Nothing for a scheme of characters no scheme may hold, a port of anything
// but digits, an unclosed bracket or text after a bracketed host.
std::optional<Parts> split(std::string_view address);

}  // namespace zp::url

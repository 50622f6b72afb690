#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zp::chromium {

std::string base64Encode(std::string_view in);
// Standard alphabet with padding; none on any other character.
std::optional<std::string> base64Decode(std::string_view in);

}  // namespace zp::chromium

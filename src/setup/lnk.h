// The application user model id of a shell link (.lnk) file, read from and
// written into its property store block, byte by byte. Installers need it
// where the system's shell link keeps no properties (Wine's does not).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zp::setup {

// The link with its property store block replaced by one holding only
// System.AppUserModel.ID = appId; an error when the bytes are not a link.
Result<std::string> withAppUserModelId(std::string_view link, std::u16string_view appId);

// System.AppUserModel.ID from the link's property store block: nothing when
// the link has none; an error when the bytes are not a well-formed link.
Result<std::optional<std::u16string>> appUserModelId(std::string_view link);

}  // namespace zp::setup

// Reading a PE32+ (x64) image: headers, relocations, imports, exports, TLS.
// Portable and careful: every offset and size from the image is checked
// against the buffer, so a damaged or hostile image gives an error, never a
// read outside it.
#pragma once

namespace zp::pe {}

#include "webview2/loader/pe_image.h"

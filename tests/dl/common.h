// The names every download suite uses, brought into zp::dl once rather than
// at the top of each file.
#pragma once

#include <chrono>
#include <filesystem>

#include "dl/origin.h"

namespace zp::dl {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixture::Conn;
using fixture::Origin;
using fixture::OriginRequest;
using fixture::Reply;
using fixture::request;

}  // namespace zp::dl

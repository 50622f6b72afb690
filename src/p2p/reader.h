// A player's reader over a span of a torrent's data (see Client::newReader
// for what it promises).
//
// Contract: one reader is used by one thread at a time (the answer it
// serves); readers of one torrent share the torrent's state under the hub's
// lock, which a read holds while it works out what to ask for and waits on
// the hub's condition; it releases it only inside that wait and while it
// checks a caught piece's hash. A read waits for at most the client's stall
// limit without anything arriving from peers.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>

#include <libtorrent/torrent_info.hpp>

#include "net/http.h"

namespace zp::p2p {

class Hub;
struct Torrent;

std::unique_ptr<net::ReadSeeker> openReader(std::shared_ptr<Hub> hub, std::shared_ptr<Torrent> t,
                                            std::shared_ptr<const lt::torrent_info> ti, int64_t offset, int64_t length,
                                            int64_t readahead, std::stop_token stop);

}  // namespace zp::p2p

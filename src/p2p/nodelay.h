// Nagle's algorithm off on a libtorrent peer connection.
#pragma once

#include <libtorrent/peer_connection.hpp>
#include <libtorrent/peer_connection_handle.hpp>

namespace zp::p2p {

// libtorrent leaves Nagle on. A peer's small writes (requests, or a block's
// 13-byte header written apart from its data) then wait for the other side's
// delayed acknowledgement (40 ms) whenever nothing else is in flight. Call on
// the network thread (a peer plugin's callback).
inline void noDelay(const lt::peer_connection_handle& h) {
  auto pc = h.native_handle();
  if (!pc) return;
  lt::aux::socket_type& s = pc->get_socket();
  lt::error_code ignored;
  if (auto* tcp = boost::get<lt::tcp::socket>(&s)) tcp->set_option(lt::tcp::no_delay(true), ignored);
#if TORRENT_USE_SSL
  if (auto* ssl = boost::get<lt::ssl_stream<lt::tcp::socket>>(&s))
    ssl->next_layer().set_option(lt::tcp::no_delay(true), ignored);
#endif
}

}  // namespace zp::p2p

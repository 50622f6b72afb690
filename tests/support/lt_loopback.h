// libtorrent sessions that meet peers on 127.0.0.1 only, for the suites,
// their seeder program and the bench helper. Header-only, so a program that
// includes it links no test code.
#pragma once

#include <sstream>
#include <string>

#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

namespace zp::loopback {

// Listens on 127.0.0.1 and finds peers only where it is told: no DHT, local
// discovery or port mapping. Every peer here shares one address, so several
// connections per address must be allowed.
inline lt::settings_pack sessionSettings() {
  lt::settings_pack sp;
  sp.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  sp.set_bool(lt::settings_pack::enable_dht, false);
  sp.set_bool(lt::settings_pack::enable_lsd, false);
  sp.set_bool(lt::settings_pack::enable_upnp, false);
  sp.set_bool(lt::settings_pack::enable_natpmp, false);
  sp.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  return sp;
}

// The v1 info hash in lower-case hex, as pages and trackers name a torrent.
inline std::string v1Hex(const lt::torrent_info& ti) {
  std::ostringstream hex;
  hex << ti.info_hashes().v1;
  return hex.str();
}

}  // namespace zp::loopback

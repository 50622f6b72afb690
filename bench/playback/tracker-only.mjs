// WebTorrent as webtorrent-cli makes it, with DHT and local discovery off.
import { pathToFileURL } from 'node:url';

const { default: WebTorrent } = await import(pathToFileURL(process.env.ZP_WEBTORRENT_LIB).href);
export default class TrackerOnly extends WebTorrent {
  constructor(opts = {}) {
    super({ ...opts, dht: false, lsd: false });
  }
}

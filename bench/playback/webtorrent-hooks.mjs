// A module hook for webtorrent-cli, which has no switch for DHT or local peer
// discovery: its import of WebTorrent gets tracker-only.mjs instead, so that it
// finds peers through the tracker alone, as the other clients of the bench do.
export async function resolve(specifier, context, next) {
  if (specifier === 'webtorrent' && context.parentURL?.includes('/webtorrent-cli/')) {
    return { url: new URL('./tracker-only.mjs', import.meta.url).href, shortCircuit: true };
  }
  return next(specifier, context);
}

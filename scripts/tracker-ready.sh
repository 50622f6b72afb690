#!/usr/bin/env bash
# Waits until opentracker on 127.0.0.1:$1 takes announces for info hash $2
# (40 hex digits). It listens before it has read its whitelist and turns every
# announce away until then, and a client turned away backs off for a long
# while. A peer that is listed and at once leaves again shows the list is in
# force (leaving alone is never turned away).
#
#   scripts/tracker-ready.sh PORT HASH [SECONDS]
set -euo pipefail
port=$1 hash=$2 limit=${3:-10}
ih=$(sed 's/../%&/g' <<<"$hash")
base="http://127.0.0.1:$port/announce?info_hash=$ih&peer_id=-ZP0000-whitelistchk&port=1&left=0&numwant=0"
end=$((SECONDS + limit))
while ((SECONDS < end)); do
  if body=$(curl -sf --max-time 2 "$base&event=started") && [[ $body != *"failure reason"* ]]; then
    curl -sf --max-time 2 "$base&event=stopped" >/dev/null || true
    exit 0
  fi
  sleep 0.05
done
echo "tracker-ready: opentracker on port $port did not take $hash within ${limit}s" >&2
exit 1

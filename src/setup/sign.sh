#!/usr/bin/env bash
# Signs a Windows file (program, installer, MSI) with osslsigncode, in place.
#   sign.sh FILE PKCS12 PASSWORD_VARIABLE TIMESTAMP_URL DESCRIPTION URL
# With no PKCS12 it leaves the file alone. The password is read from the
# environment variable named PASSWORD_VARIABLE and handed to osslsigncode
# through a pipe, never on a command line.
set -euo pipefail
file=$1 p12=$2 passvar=$3 ts=$4 name=$5 url=$6
[[ -n $p12 ]] || exit 0
if [[ -z ${!passvar+x} ]]; then
  echo "sign: $passvar, the password of $p12, is not set" >&2
  exit 1
fi
args=(sign -pkcs12 "$p12" -readpass - -h sha256 -n "$name" -i "$url")
[[ -n $ts ]] && args+=(-ts "$ts")
rm -f "$file.signed"
printf '%s' "${!passvar}" | osslsigncode "${args[@]}" -in "$file" -out "$file.signed" >/dev/null
mv "$file.signed" "$file"

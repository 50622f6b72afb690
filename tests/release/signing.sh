#!/usr/bin/env bash
# Signing of the release artefacts with a throw-away certificate: a release
# build given a PKCS#12 file, its password in an environment variable and a
# timestamp server (one of this script's own, on 127.0.0.1) signs the
# program, the installer and the MSI, each verified by osslsigncode against
# the throw-away authority with its timestamp; the zip carries the signed
# program. The same build without a certificate signs nothing and says so
# once; with the password's variable unset it fails.
# Needs ZP_WIN_DEPS and ZP_WEBVIEW2_LOADER_DLL (as the windows-release preset).
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/windows-release-signing
work=$(mktemp -d)
tsa_pid=
cleanup() {
  [[ -n $tsa_pid ]] && kill "$tsa_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
cd "$work"

# The authority, a code-signing certificate and a timestamping one.
ssl() { openssl "$@" >/dev/null 2>&1 || { echo "openssl $1 failed" >&2; exit 1; }; }
ssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "/CN=Zephlora Throw-away CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
issue() { # name subject extensions
  ssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2"
  printf '%s\n' "$3" >"$1.ext"
  ssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out "$1.crt" -extfile "$1.ext"
}
issue signer "/CN=Zephlora Throw-away Signer" $'keyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning'
issue tsa "/CN=Zephlora Throw-away Timestamps" $'keyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping'
export ZP_TEST_SIGN_PASSWORD="correct horse $RANDOM"
ssl pkcs12 -export -inkey signer.key -in signer.crt -certfile ca.crt -out signer.p12 -passout env:ZP_TEST_SIGN_PASSWORD

# An RFC 3161 timestamp server: openssl ts answers each query.
echo 01 >tsaserial
cat >tsa.cnf <<EOF
[ tsa ]
default_tsa = tsa1
[ tsa1 ]
serial = $work/tsaserial
crypto_device = builtin
signer_cert = $work/tsa.crt
signer_key = $work/tsa.key
certs = $work/ca.crt
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
cat >tsa.py <<'EOF'
import http.server, subprocess, sys, tempfile, os
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        q = self.rfile.read(int(self.headers['Content-Length']))
        with tempfile.TemporaryDirectory() as d:
            open(os.path.join(d, 'q.tsq'), 'wb').write(q)
            r = subprocess.run(['openssl', 'ts', '-reply', '-config', 'tsa.cnf', '-queryfile', os.path.join(d, 'q.tsq'),
                                '-out', os.path.join(d, 'r.tsr')], capture_output=True)
            if r.returncode != 0:
                self.send_error(500)
                return
            body = open(os.path.join(d, 'r.tsr'), 'rb').read()
        self.send_response(200)
        self.send_header('Content-Type', 'application/timestamp-reply')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a): pass
s = http.server.HTTPServer(('127.0.0.1', 0), H)
print(s.server_address[1], flush=True)
s.serve_forever()
EOF
python3 tsa.py >tsa.port &
tsa_pid=$!
for _ in $(seq 100); do [[ -s tsa.port ]] && break; sleep 0.1; done
tsa_url="http://127.0.0.1:$(cat tsa.port)/"

dist=$build/dist
artefacts=("$dist/zephlora.exe" "$dist/Zephlora-1.3.0-setup.exe" "$dist/Zephlora-1.3.0.msi")
configure() { cmake --preset windows-release -S "$root" -B "$build" "$@" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }; }
build_dist() { cmake --build "$build" --target zephlora_dist >"$work/build.log" 2>&1; }

echo "== signed, timestamped by $tsa_url"
configure -DZP_SIGN_PKCS12="$work/signer.p12" -DZP_SIGN_PASSWORD_ENV=ZP_TEST_SIGN_PASSWORD -DZP_SIGN_TIMESTAMP_URL="$tsa_url"
build_dist || { tail -30 "$work/build.log"; exit 1; }
grep -q 'not signed' "$work/build.log" && fail "a signed build says it is not signed"
for f in "${artefacts[@]}"; do
  name=$(basename "$f")
  if ! osslsigncode verify -CAfile ca.crt -TSA-CAfile ca.crt -in "$f" >"$work/verify.txt" 2>&1; then
    cat "$work/verify.txt"
    fail "$name: the signature does not verify"
    continue
  fi
  grep -q 'Signature verification: ok' "$work/verify.txt" || fail "$name: no verified signature"
  grep -q 'Zephlora Throw-away Signer' "$work/verify.txt" || fail "$name: not signed by the throw-away certificate"
  grep -q 'Timestamp Server Signature verification: ok' "$work/verify.txt" &&
    grep -q 'Subject: /CN=Zephlora Throw-away Timestamps' "$work/verify.txt" || fail "$name: no timestamp from the server"
  echo "$name: signed and timestamped"
done
unzip -p "$dist/Zephlora-1.3.0-portable.zip" Zephlora/zephlora.exe | cmp -s - "$dist/zephlora.exe" ||
  fail "the zip does not carry the signed program"

echo "== the password's variable unset"
# The program is made (and signed) again.
rm -f "$dist/zephlora.exe"
env -u ZP_TEST_SIGN_PASSWORD cmake --build "$build" --target zephlora_dist >"$work/build.log" 2>&1 &&
  fail "the build went on without the password"
grep -q 'ZP_TEST_SIGN_PASSWORD, the password of' "$work/build.log" || fail "the build did not name the missing password"

echo "== no certificate"
configure -DZP_SIGN_PKCS12= -DZP_SIGN_TIMESTAMP_URL=
build_dist || { tail -30 "$work/build.log"; exit 1; }
said=$(grep -c 'are not signed: no certificate' "$work/build.log")
[[ $said == 1 ]] || fail "the build said $said times that nothing is signed, not once"
for f in "${artefacts[@]}"; do
  osslsigncode verify -CAfile ca.crt -in "$f" >/dev/null 2>&1 && fail "$(basename "$f") is signed without a certificate"
done

if ((failures)); then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS: the program, the installer and the MSI signed, timestamped and verified; unsigned without a certificate"

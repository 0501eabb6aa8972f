#!/usr/bin/env bash
# The provider as users run it: Debian's openssl (and a small application
# that only calls OpenSSL) with an openssl.cnf that loads vexaskf.so, against
# a software token in a token home of its own.
#   openssl_cli_test.sh BIN_DIR PROVIDER SKF_LIBRARY STORE_SIGN
# SKF_OPENSSL_PRELOAD: a sanitizer runtime the system's openssl must load
# first to host a sanitized provider.
set -Eeuo pipefail
bin=$1 provider=$2 library=$3 store_sign=$4
work=$(mktemp -d)
server_pid=
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo "FAIL at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$work"
export LUMO_TOKEN_HOME=$work/tokens
unset XDG_DATA_HOME VEXASKF_LIBRARY
mkdir -m 700 "$LUMO_TOKEN_HOME"

device='USBKEY  QRVL61' number=829
uri="skf:device=USBKEY%20%20QRVL61;application=WORK"
export ADMIN_PIN=admin-pin-1 USER_PIN=user-pin-1
pin="?pin-value=$USER_PIN"
id=1234567812345678

write_cnf() {  # file, extra lines of the provider's section
  cat > "$1" <<CNF
openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
[provider_sect]
default = default_sect
vexaskf = vexaskf_sect
[default_sect]
activate = 1
[vexaskf_sect]
module = $provider
vexaskf-library = $library
$2
activate = 1
CNF
}
write_cnf openssl.cnf ""
export OPENSSL_CONF=$work/openssl.cnf

# Every openssl loads the provider (OPENSSL_CONF), the plain verifying ones
# too, through env (which runs the program, not this function). "ossl" marks
# the commands that use token keys.
openssl_env=(env)
if [ -n "${SKF_OPENSSL_PRELOAD:-}" ]; then
  openssl_env+=(LD_PRELOAD="$SKF_OPENSSL_PRELOAD" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
fi
openssl() { "${openssl_env[@]}" openssl "$@"; }
ossl() { openssl "$@"; }
step() { echo "== $*"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_error() {  # what, expected text, command...: the command fails and says the text
  local what=$1 text=$2 out
  shift 2
  if out=$("$@" 2>&1); then fail "$what: succeeded"; fi
  grep -qF -- "$text" <<<"$out" || { echo "$out" >&2; fail "$what: no \"$text\""; }
}
skftool() { "$bin/skftool" "$@"; }

step "a token with SM2 and RSA containers (signature and encryption pairs) and certificates"
"$bin/lumotoken" init "$device" >/dev/null
skftool app create "$number" WORK --admin-pin env:ADMIN_PIN --user-pin env:USER_PIN >/dev/null 2>&1
skftool app create "$number" LOCKS --admin-pin env:ADMIN_PIN --user-pin env:USER_PIN --user-retries 5 >/dev/null 2>&1
for c in sm2 rsa tls-server tls-client; do
  skftool container create "$number" WORK "$c" --pin env:USER_PIN >/dev/null 2>&1
done
skftool container create "$number" LOCKS k --pin env:USER_PIN >/dev/null 2>&1
skftool key gen "$number" --app LOCKS --container k --pin env:USER_PIN --pem >/dev/null 2>&1
skftool key gen "$number" --app WORK --container sm2 --pin env:USER_PIN --pem >sm2.pub 2>/dev/null
skftool key gen "$number" --app WORK --container sm2 --encryption --pin env:USER_PIN --pem >sm2enc.pub 2>/dev/null
for c in rsa tls-server tls-client; do
  skftool key gen "$number" --app WORK --container "$c" --rsa 2048 --pin env:USER_PIN --pem >"$c.pub" 2>/dev/null
done
skftool key gen "$number" --app WORK --container rsa --encryption --rsa 2048 --pin env:USER_PIN --pem >rsaenc.pub 2>/dev/null
printf 'a message signed by a token key\n' >msg

step "storeutl lists keys and certificates"
for c in tls-server tls-client; do
  ossl req -x509 -new -key "$uri;container=$c$pin" -sha256 -subj "/CN=$c" -days 2 -out "$c.pem"
  skftool cert import "$number" WORK "$c" --sign --in "$c.pem" --pin env:USER_PIN >/dev/null 2>&1
done
# Seven pairs: a private and a public key each, and two certificates.
ossl storeutl "skf:" >all.txt
grep -q "^Total found: 16$" all.txt || { cat all.txt; fail "storeutl skf: lists $(tail -1 all.txt)"; }
ossl storeutl -certs "$uri" | grep -q "^Total found: 2$" || fail "storeutl -certs"
ossl storeutl -keys "$uri;container=sm2;pair=enc$pin" | grep -q "^Total found: 1$" || fail "storeutl -keys of one pair"
ossl pkey -pubin -in "$uri;container=sm2;object=public" -pubout | cmp -s - sm2.pub || fail "the public key differs"

step "pkeyutl signs with SM2 (SM3, distid) and RSA-SHA256; plain OpenSSL verifies"
ossl pkeyutl -sign -inkey "$uri;container=sm2$pin" -rawin -digest sm3 -pkeyopt "distid:$id" -in msg -out sm2.sig
openssl pkeyutl -verify -pubin -inkey sm2.pub -rawin -digest sm3 -pkeyopt "distid:$id" -in msg -sigfile sm2.sig | grep -q "Verified Successfully"
ossl pkeyutl -sign -inkey "$uri;container=rsa$pin" -rawin -digest sha256 -in msg -out rsa.sig
openssl pkeyutl -verify -pubin -inkey rsa.pub -rawin -digest sha256 -in msg -sigfile rsa.sig | grep -q "Verified Successfully"
ossl dgst -sha512 -sign "$uri;container=rsa$pin" -out rsa512.sig msg
openssl dgst -sha512 -verify rsa.pub -signature rsa512.sig msg | grep -q "Verified OK"
# Named before the default provider on the command line, as users often
# write it: the software token in this process still signs with OpenSSL's
# own SM2, not with the provider's.
(
  export OPENSSL_CONF=/dev/null VEXASKF_LIBRARY=$library
  ossl pkeyutl -provider-path "$(dirname "$provider")" -provider vexaskf -provider default -sign \
    -inkey "$uri;container=sm2$pin" -rawin -digest sm3 -pkeyopt "distid:$id" -in msg -out sm2-first.sig
) || fail "signing with the provider named first"
openssl pkeyutl -verify -pubin -inkey sm2.pub -rawin -digest sm3 -pkeyopt "distid:$id" -in msg \
  -sigfile sm2-first.sig | grep -q "Verified Successfully" || fail "the signature made with the provider named first"
# The token key's URI verifies too, on the host (the provider's default ID for SM2).
ossl dgst -sha512 -verify "$uri;container=rsa$pin" -signature rsa512.sig msg | grep -q "Verified OK"
ossl pkeyutl -verify -inkey "$uri;container=sm2$pin" -rawin -digest sm3 -in msg -sigfile sm2.sig |
  grep -q "Verified Successfully"
printf 'another message\n' >other
expect_error "a signature of another message" "Verification failure" \
  ossl dgst -sha512 -verify "$uri;container=rsa$pin" -signature rsa512.sig other

step "req -new with token keys makes CSRs that req -verify accepts"
ossl req -new -key "$uri;container=sm2$pin" -sm3 -sigopt "distid:$id" -subj /CN=sm2-user -out sm2.csr
openssl req -verify -noout -in sm2.csr -vfyopt "distid:$id" 2>&1 | grep -q "verify OK"
ossl req -new -key "$uri;container=rsa$pin" -sha256 -subj /CN=rsa-user -out rsa.csr
openssl req -verify -noout -in rsa.csr 2>&1 | grep -q "verify OK"

step "x509 -req -CAkey signs with token-held CA keys; openssl verify accepts"
ossl req -x509 -new -key "$uri;container=sm2$pin" -sm3 -sigopt "distid:$id" -subj /CN=sm2-ca -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign -out sm2ca.pem
ossl x509 -req -in sm2.csr -vfyopt "distid:$id" -CA sm2ca.pem -CAkey "$uri;container=sm2$pin" -sm3 \
  -sigopt "distid:$id" -set_serial 2 -days 1 -out sm2leaf.pem 2>/dev/null
openssl verify -vfyopt "distid:$id" -CAfile sm2ca.pem sm2leaf.pem | grep -q ": OK"
# OpenSSL 3.0 verifies SM2 with an empty ID unless told (docs/openssl.md).
expect_error "SM2 verify without distid" "certificate signature failure" openssl verify -CAfile sm2ca.pem sm2leaf.pem
ossl req -x509 -new -key "$uri;container=rsa$pin" -sha256 -subj /CN=rsa-ca -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign -out rsaca.pem
ossl x509 -req -in rsa.csr -CA rsaca.pem -CAkey "$uri;container=rsa$pin" -sha256 -set_serial 3 -days 1 \
  -out rsaleaf.pem 2>/dev/null
openssl verify -CAfile rsaca.pem rsaleaf.pem | grep -q ": OK"

step "pkeyutl -decrypt with SM2 and RSA token keys"
openssl pkeyutl -encrypt -pubin -inkey sm2enc.pub -in msg -out sm2.ct
ossl pkeyutl -decrypt -inkey "$uri;container=sm2;pair=enc$pin" -in sm2.ct | cmp -s - msg || fail "SM2 decryption"
openssl pkeyutl -encrypt -pubin -inkey rsaenc.pub -in msg -out rsa.ct
ossl pkeyutl -decrypt -inkey "$uri;container=rsa;pair=enc$pin" -in rsa.ct | cmp -s - msg || fail "RSA decryption"
for c in sm2 rsa; do  # encrypting to the token key's URI, on the host
  ossl pkeyutl -encrypt -inkey "$uri;container=$c;pair=enc$pin" -in msg -out "$c.ct2"
  ossl pkeyutl -decrypt -inkey "$uri;container=$c;pair=enc$pin" -in "$c.ct2" | cmp -s - msg || fail "$c round trip"
done

step "what the token cannot do is refused clearly"
expect_error "PSS" "RSA-PSS is not supported" ossl pkeyutl -sign -inkey "$uri;container=rsa$pin" -rawin \
  -digest sha256 -pkeyopt rsa_padding_mode:pss -in msg -out x.sig
expect_error "OAEP" "RSA-OAEP is not supported" ossl pkeyutl -decrypt -inkey "$uri;container=rsa;pair=enc$pin" \
  -pkeyopt rsa_padding_mode:oaep -in rsa.ct
expect_error "SHA-224" "not supported" ossl dgst -sha224 -sign "$uri;container=rsa$pin" -out x.sig msg

# The server's standard input stays open (a FIFO held by fd 3) until it is
# stopped: s_server ends its connection when its input ends.
start_server() {  # log, arguments of s_server; sets port
  rm -f server.in
  mkfifo server.in
  (exec "${openssl_env[@]}" openssl s_server -accept 127.0.0.1:0 -naccept 1 "${@:2}" <server.in >"$1" 2>&1) &
  server_pid=$!
  exec 3>server.in
  port=
  for _ in $(seq 100); do
    port=$(sed -n 's/^ACCEPT 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  cat "$1" >&2
  fail "s_server did not start"
}
stop_server() {
  kill "$server_pid" 2>/dev/null || true
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  exec 3>&-
}

step "TLS 1.2 with RSA token keys on both sides, client authentication, a message each way"
start_server server.log -key "$uri;container=tls-server$pin" -cert "$uri;container=tls-server;object=cert" \
  -Verify 1 -verify_return_error -CAfile tls-client.pem -tls1_2 -sigalgs RSA+SHA256
(printf 'hello from the client\n'; sleep 1) | ossl s_client -connect "127.0.0.1:$port" -tls1_2 \
  -sigalgs RSA+SHA256 -key "$uri;container=tls-client$pin" -cert "$uri;container=tls-client;object=cert" \
  -CAfile tls-server.pem -verify_return_error >client.log 2>&1 || true
stop_server
grep -q "Verification: OK" client.log || { cat client.log; fail "the client did not verify the server"; }
grep -q "^hello from the client$" server.log || { cat server.log; fail "no message reached the server"; }
grep -q "^subject=CN = tls-client" server.log || grep -q "^subject=.*tls-client" server.log ||
  { cat server.log; fail "the server saw no client certificate"; }

step "TLS 1.3 needs RSA-PSS, which the token cannot sign (docs/openssl.md)"
start_server server13.log -key "$uri;container=tls-server$pin" -cert "$uri;container=tls-server;object=cert"
ossl s_client -connect "127.0.0.1:$port" -CAfile tls-server.pem </dev/null >client13.log 2>&1 || true
stop_server
grep -q "RSA-PSS is not supported" server13.log || { cat server13.log; fail "TLS 1.3 error"; }

step "a wrong PIN: OpenSSL's error with the tries left, and never sent twice"
tries() { skftool pin info "$number" LOCKS 2>&1 | sed -n 's/^user PIN: \([0-9]*\) of.*/\1/p'; }
[ "$(tries)" = 5 ] || fail "LOCKS starts with $(tries) tries"
expect_error "wrong PIN" "wrong PIN: 4 tries left" \
  ossl pkeyutl -sign -inkey "skf:device=USBKEY%20%20QRVL61;application=LOCKS;container=k?pin-value=nope" \
  -rawin -digest sm3 -in msg -out x.sig
expect_error "wrong PIN again" "is not tried again: 3 tries left" \
  "$store_sign" "skf:number=$number;application=LOCKS;container=k?pin-value=wrong" msg x.sig --twice
[ "$(tries)" = 3 ] || fail "$(tries) tries left after two processes with a wrong PIN each"
expect_error "wrong -passin" "wrong PIN: 2 tries left" ossl pkeyutl -sign -passin pass:bad \
  -inkey "skf:device=USBKEY%20%20QRVL61;application=LOCKS;container=k" -rawin -digest sm3 -in msg -out x.sig

step "the PIN from -passin and from vexaskf-pin in openssl.cnf"
ossl pkeyutl -sign -passin env:USER_PIN -inkey "skf:device=USBKEY%20%20QRVL61;application=LOCKS;container=k" \
  -rawin -digest sm3 -in msg -out pass.sig
[ "$(tries)" = 5 ] || fail "the right PIN did not reset the tries"
skftool pin logout "$number" WORK >/dev/null 2>&1
printf '%s\n' "$USER_PIN" >pin.txt
write_cnf pinned.cnf "vexaskf-pin = file:$work/pin.txt"
OPENSSL_CONF=$work/pinned.cnf ossl pkeyutl -sign -inkey "$uri;container=sm2" -rawin -digest sm3 -in msg -out cnf.sig

step "URIs that name nothing, or are not URIs, give clear errors"
expect_error "no container" 'no container "nothing" in application "WORK"' \
  ossl pkeyutl -sign -inkey "$uri;container=nothing$pin" -rawin -digest sm3 -in msg -out x.sig
expect_error "no application" 'no application "NOAPP"' ossl storeutl "skf:application=NOAPP"
expect_error "no device" 'no device is numbered "770"' ossl storeutl "skf:number=770"
expect_error "bad attribute" 'unknown attribute "colour"' ossl storeutl "skf:colour=blue"
expect_error "bad escape" "malformed percent escape" ossl storeutl "skf:device=USBKEY%2"

step "an application using only OpenSSL's API signs; threads, fork, unplug and plug"
"$store_sign" "$uri;container=sm2$pin" msg app-sm2.sig --threads 4 --fork
openssl pkeyutl -verify -pubin -inkey sm2.pub -rawin -digest sm3 -pkeyopt "distid:$id" -in msg -sigfile app-sm2.sig |
  grep -q "Verified Successfully"
"$store_sign" "$uri;container=rsa$pin" msg app-rsa.sig --threads 4 \
  --between "'$bin/lumotoken' unplug '$device' >/dev/null && '$bin/lumotoken' plug '$device' >/dev/null"
openssl dgst -sha256 -verify rsa.pub -signature app-rsa.sig msg | grep -q "Verified OK"

echo "every step passed"

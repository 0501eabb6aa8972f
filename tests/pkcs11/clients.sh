#!/usr/bin/env bash
# The PKCS #11 module with the clients users run (Debian's pkcs11-tool,
# p11tool, p11-kit, NSS, OpenSSH, OpenSSL's pkcs11 engine), each case on a
# software token of its own in a fresh token home.
#   clients.sh CASE BIN_DIR MODULE
# Exit status 77 is a skip (a client that is missing or cannot run here),
# with the reason on standard output.
set -euo pipefail
case_name=$1
bin=$2
module=$3

work=$(mktemp -d)
sshd_pid=
cleanup() {
  [ -z "$sshd_pid" ] || kill "$sshd_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export LUMO_TOKEN_HOME=$work/tokens
unset XDG_DATA_HOME VEXASKF_LIBRARY VEXASKF_PKCS11_CONFIG
export HOME=$work/home
mkdir -p "$HOME"

user_pin=12345678
admin_pin=admin-secret
skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (scripts/deps.sh installs it)"; }
# The programs of this build carry their own sanitizer runtime; a system
# client that loads a sanitized module needs it loaded first
# (SKF_CLIENT_PRELOAD, given by the build), and only the client gets it.
ours() { "$bin/$1" "${@:2}"; }
client() {
  if [ -n "${SKF_CLIENT_PRELOAD:-}" ]; then
    LD_PRELOAD=$SKF_CLIENT_PRELOAD "$@"
  else
    "$@"
  fi
}

# A token of this case's own device name with application WORK: an RSA
# signature key with a certificate and an RSA encryption key in container
# rsa-sign and, unless "rsa-only", an SM2 signature key in sm2-sign.
device_number=
make_token() {
  local nn=$1 what=${2:-}
  local dev="USBKEY  QRVL$nn"
  device_number=$((768 + 10#$nn))
  ours lumotoken init "$dev" --label "pkcs11 $case_name" >/dev/null
  printf '%s\n%s\n' "$admin_pin" "$user_pin" |
    ours skftool app create "$device_number" WORK --admin-pin-stdin --user-pin-stdin --user-retries 5 >/dev/null 2>&1
  export USER_PIN=$user_pin
  ours skftool container create "$device_number" WORK rsa-sign --pin env:USER_PIN >/dev/null 2>&1
  ours skftool key gen "$device_number" --app WORK --container rsa-sign --rsa 2048 --pem --pin env:USER_PIN \
    >"$work/rsa-sign.pem" 2>/dev/null
  ours skftool key gen "$device_number" --app WORK --container rsa-sign --encryption --rsa 2048 --pem \
    --pin env:USER_PIN >"$work/rsa-enc.pem" 2>/dev/null
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/ca.key" -out "$work/ca.pem" -subj /CN=Test-CA \
    -days 30 2>/dev/null
  issue_cert "$work/rsa-sign.pem" "/CN=rsa-sign user" "$work/rsa-sign.crt.pem" PEM
  ours skftool cert import "$device_number" WORK rsa-sign --sign --in "$work/rsa-sign.crt.pem" \
    --pin env:USER_PIN >/dev/null 2>&1
  if [ "$what" != rsa-only ]; then
    ours skftool container create "$device_number" WORK sm2-sign --pin env:USER_PIN >/dev/null 2>&1
    ours skftool key gen "$device_number" --app WORK --container sm2-sign --pem --pin env:USER_PIN \
      >"$work/sm2-sign.pem" 2>/dev/null
  fi
  ours skftool pin logout "$device_number" WORK >/dev/null 2>&1 || true
}

# A certificate from the test CA for a public key: key PEM, subject, output, form.
issue_cert() {
  openssl req -new -key "$work/ca.key" -subj "$2" 2>/dev/null |
    openssl x509 -req -CA "$work/ca.pem" -CAkey "$work/ca.key" -force_pubkey "$1" -days 30 \
      -outform "$4" -out "$3" 2>/dev/null
}

# CKA_ID of a PEM public key as the module makes it: SHA-1 of the RSA modulus.
rsa_key_id() {
  openssl rsa -pubin -in "$1" -noout -modulus | sed 's/^Modulus=//' | xxd -r -p | openssl sha1 -binary | xxd -p
}

p11() { client pkcs11-tool --module "$module" "$@"; }

# An SM2 signature r || s (64 bytes) as DER, for openssl to verify.
sm2_der() {
  local r s
  r=$(xxd -p -l 32 "$1" | tr -d '\n')
  s=$(xxd -p -s 32 -l 32 "$1" | tr -d '\n')
  printf 'asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x%s\ns=INTEGER:0x%s\n' "$r" "$s" >"$work/sig.cnf"
  openssl asn1parse -genconf "$work/sig.cnf" -out "$2" -noout
}

expect() {  # text, pattern: the text must hold the pattern
  grep -qE -- "$2" <<<"$1" || { echo "$1"; fail "expected /$2/"; }
}

echo "order 4711: ship 3 crates" >"$work/msg.txt"

case "$case_name" in
p11kit)
  need p11-kit
  make_token 81 rsa-only
  mkdir -p "$HOME/.config/pkcs11/modules"
  grep -q '^module: ' "$(dirname "$module")/../vexaskf.module" || fail "vexaskf.module names no module"
  sed "s|^module: .*|module: $module|" "$(dirname "$module")/../vexaskf.module" \
    >"$HOME/.config/pkcs11/modules/vexaskf.module"
  # p11-kit reads no user configuration for root: as root the listing runs
  # as an unprivileged user of a user namespace (who owns the same files).
  as_user=()
  if [ "$(id -u)" -eq 0 ]; then
    unshare --user --map-user=1000 --map-group=1000 true 2>/dev/null ||
      skip "p11-kit ignores the user configuration of root, and no user namespace is available"
    as_user=(unshare --user --map-user=1000 --map-group=1000)
  fi
  out=$(client "${as_user[@]}" p11-kit list-modules 2>&1)
  echo "$out" | sed -n '/^vexaskf:/,/^[^ ]/p'
  expect "$out" '^vexaskf: '"$module"
  expect "$out" 'library-description: PKCS #11 over SKF'
  expect "$out" 'token: WORK'
  ;;

pkcs11-tool)
  need pkcs11-tool
  make_token 82
  out=$(p11 -L 2>&1)
  echo "$out"
  expect "$out" 'token label +: WORK'
  expect "$out" 'token manufacturer +: USBKey'
  out=$(p11 -M 2>&1)
  expect "$out" 'SHA256-RSA-PKCS, keySize=\{1024,2048\}, hw, sign, verify'
  expect "$out" 'mechtype-0x80000B22'
  if grep -qE 'PSS|OAEP' <<<"$out"; then fail "PSS or OAEP offered"; fi
  out=$(p11 -O 2>&1)
  expect "$out" 'Certificate Object; type = X.509 cert'
  expect "$out" 'subject: +DN: CN=rsa-sign user'
  if grep -q 'Private Key Object' <<<"$out"; then fail "private keys listed without login"; fi
  out=$(p11 -O --login --pin "$user_pin" 2>&1)
  expect "$out" 'Private Key Object; RSA'
  expect "$out" 'Usage: +decrypt, unwrap'
  expect "$out" 'Access: +sensitive, always sensitive, never extractable'
  out=$(p11 --login --pin "$user_pin" --test 2>&1)
  echo "$out"
  expect "$out" 'No errors'
  expect "$out" 'RSA-PKCS: OK'
  expect "$out" 'testing key 1 .* -- can.t be used to decrypt|Decryption .*'
  # A wrong PIN is refused with its PKCS #11 code.
  if out=$(p11 --login --pin 00000000 -O 2>&1); then fail "a wrong PIN was accepted"; fi
  expect "$out" 'CKR_PIN_INCORRECT'
  # Signatures that OpenSSL verifies.
  rsa_id=$(rsa_key_id "$work/rsa-sign.pem")
  p11 --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id "$rsa_id" -i "$work/msg.txt" -o "$work/rsa.sig"
  openssl dgst -sha256 -verify "$work/rsa-sign.pem" -signature "$work/rsa.sig" "$work/msg.txt"
  sm2_id=$(openssl pkey -pubin -in "$work/sm2-sign.pem" -outform DER | tail -c 65 | openssl sha1 -binary | xxd -p)
  p11 --login --pin "$user_pin" --sign -m 0x80000B22 --id "$sm2_id" -i "$work/msg.txt" -o "$work/sm2.sig"
  sm2_der "$work/sm2.sig" "$work/sm2.der"
  openssl dgst -sm3 -verify "$work/sm2-sign.pem" -signature "$work/sm2.der" -sigopt distid:1234567812345678 \
    "$work/msg.txt"
  # Decryption with the encryption key of the container.
  enc_id=$(rsa_key_id "$work/rsa-enc.pem")
  echo -n "session key 0123456789abcdef" >"$work/plain"
  openssl pkeyutl -encrypt -pubin -inkey "$work/rsa-enc.pem" -in "$work/plain" -out "$work/cipher"
  p11 --login --pin "$user_pin" --decrypt -m RSA-PKCS --id "$enc_id" -i "$work/cipher" -o "$work/decrypted"
  cmp "$work/plain" "$work/decrypted"
  # A new key pair in a new container, and a certificate written for it.
  out=$(p11 --login --pin "$user_pin" --keypairgen --key-type rsa:2048 --label gen-rsa 2>&1)
  echo "$out"
  expect "$out" 'label: +gen-rsa'
  gen_id=$(sed -n 's/^ *ID: *//p' <<<"$out" | head -1)
  p11 --read-object --type pubkey --id "$gen_id" -o "$work/gen.der"
  openssl pkey -pubin -inform DER -in "$work/gen.der" -out "$work/gen.pem"
  issue_cert "$work/gen.pem" "/CN=gen-rsa user" "$work/gen.crt.der" DER
  out=$(p11 --login --pin "$user_pin" --write-object "$work/gen.crt.der" --type cert --id "$gen_id" \
    --label gen-rsa 2>&1)
  echo "$out"
  expect "$out" 'subject: +DN: CN=gen-rsa user'
  # The generated pair signs too.
  p11 --login --pin "$user_pin" --sign -m SHA256-RSA-PKCS --id "$gen_id" -i "$work/msg.txt" -o "$work/gen.sig"
  openssl dgst -sha256 -verify "$work/gen.pem" -signature "$work/gen.sig" "$work/msg.txt"
  # Destroying the pair and its certificate empties the container, which goes.
  p11 --login --pin "$user_pin" --delete-object --type cert --id "$gen_id"
  p11 --login --pin "$user_pin" --delete-object --type privkey --id "$gen_id"
  if ours skftool container list "$device_number" WORK 2>/dev/null | grep -qx gen-rsa; then
    fail "the emptied container gen-rsa is still there"
  fi
  ;;

p11tool)
  need p11tool
  make_token 83
  out=$(client p11tool --provider "$module" --list-all 2>&1)
  echo "$out"
  expect "$out" 'Type: X.509 Certificate \(RSA-2048\)'
  expect "$out" 'token=WORK;.*object=rsa-sign;type=cert'
  out=$(GNUTLS_PIN=$user_pin client p11tool --provider "$module" --login --list-privkeys 2>&1)
  expect "$out" 'object=rsa-sign;type=private'
  out=$(GNUTLS_PIN=$user_pin client p11tool --provider "$module" --login --test-sign \
    "pkcs11:token=WORK;object=rsa-sign;type=private" 2>&1)
  echo "$out"
  expect "$out" 'Verifying against public key in the token\.\.\. ok'
  ;;

nss)
  need modutil
  need certutil
  make_token 84
  mkdir "$work/nssdb"
  certutil -N -d "sql:$work/nssdb" --empty-password
  out=$(client modutil -dbdir "sql:$work/nssdb" -add vexaskf -libfile "$module" -force 2>&1)
  expect "$out" 'Module "vexaskf" added to database'
  out=$(client modutil -dbdir "sql:$work/nssdb" -list vexaskf 2>&1)
  echo "$out"
  expect "$out" 'Token Name: WORK'
  echo "$user_pin" >"$work/pin.txt"
  out=$(client certutil -K -d "sql:$work/nssdb" -h all -f "$work/pin.txt" 2>&1)
  echo "$out"
  expect "$out" 'rsa +'"$(rsa_key_id "$work/rsa-sign.pem")"' +rsa-sign'
  expect "$out" 'rsa +'"$(rsa_key_id "$work/rsa-enc.pem")"' +rsa-sign'
  out=$(client certutil -L -d "sql:$work/nssdb" -h all -f "$work/pin.txt" 2>&1)
  expect "$out" 'WORK:rsa-sign'
  ;;

ssh)
  need ssh
  need ssh-keygen
  [ -x /usr/sbin/sshd ] || skip "sshd is not installed (openssh-server)"
  make_token 85
  out=$(client ssh-keygen -D "$module" 2>/dev/null)
  echo "$out"
  grep -qxF "$(ssh-keygen -i -m PKCS8 -f "$work/rsa-sign.pem") rsa-sign" <<<"$out" ||
    fail "ssh-keygen -D does not list the signature key"
  ssh_dir=$work/ssh
  mkdir -m 700 "$ssh_dir"
  ssh-keygen -q -t ed25519 -N '' -f "$ssh_dir/host_key"
  grep ' rsa-sign$' <<<"$out" >"$ssh_dir/authorized_keys"
  # sshd started by root needs its privilege separation directory, as the
  # system's service makes it.
  if [ "$(id -u)" -eq 0 ]; then mkdir -p /run/sshd; fi
  port=$((20000 + RANDOM % 20000))
  cat >"$ssh_dir/sshd_config" <<CONF
Port $port
ListenAddress 127.0.0.1
HostKey $ssh_dir/host_key
PidFile $ssh_dir/sshd.pid
AuthorizedKeysFile $ssh_dir/authorized_keys
StrictModes no
UsePAM no
PasswordAuthentication no
KbdInteractiveAuthentication no
PubkeyAuthentication yes
PermitRootLogin prohibit-password
CONF
  /usr/sbin/sshd -D -f "$ssh_dir/sshd_config" -E "$ssh_dir/sshd.log" &
  sshd_pid=$!
  for _ in $(seq 50); do
    grep -q "Server listening" "$ssh_dir/sshd.log" 2>/dev/null && break
    kill -0 "$sshd_pid" 2>/dev/null || skip "sshd cannot run here: $(tail -1 "$ssh_dir/sshd.log")"
    sleep 0.1
  done
  # ssh runs the PIN helper with its own environment; the helper's shell
  # does without the sanitizer runtime given to ssh.
  printf '#!/usr/bin/env -S -u LD_PRELOAD /bin/sh\necho %s\n' "$user_pin" >"$ssh_dir/askpass"
  chmod 700 "$ssh_dir/askpass"
  out=$(SSH_ASKPASS=$ssh_dir/askpass SSH_ASKPASS_REQUIRE=force DISPLAY=none client timeout 60 \
    ssh -n -F /dev/null -I "$module" -p "$port" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null \
    -o PasswordAuthentication=no -o IdentityAgent=none -o LogLevel=ERROR \
    "$(id -un)@127.0.0.1" echo logged in with the token key 2>&1) || { echo "$out"; fail "ssh -I did not log in"; }
  echo "$out"
  expect "$out" '^logged in with the token key$'
  ;;

engine)
  [ -f "$(openssl version -e | sed 's/^ENGINESDIR: "\(.*\)"/\1/')/pkcs11.so" ] ||
    skip "OpenSSL's pkcs11 engine is not installed (libengine-pkcs11-openssl)"
  # libp11 stops listing keys at a key type it does not know (the SM2
  # vendor type), so this token holds RSA keys only.
  make_token 86 rsa-only
  cat >"$work/openssl.cnf" <<CONF
openssl_conf = openssl_init
[openssl_init]
engines = engine_section
[engine_section]
pkcs11 = pkcs11_section
[pkcs11_section]
engine_id = pkcs11
MODULE_PATH = $module
init = 0
[req]
distinguished_name = dn
[dn]
CONF
  OPENSSL_CONF=$work/openssl.cnf client openssl req -new -engine pkcs11 -keyform engine \
    -key "pkcs11:token=WORK;id=$(rsa_key_id "$work/rsa-sign.pem" | sed 's/../%&/g');type=private;pin-value=$user_pin" \
    -subj "/CN=engine request" -out "$work/req.pem"
  out=$(openssl req -in "$work/req.pem" -verify -noout -subject 2>&1)
  echo "$out"
  expect "$out" 'verify OK|Certificate request self-signature verify OK'
  expect "$out" 'CN ?= ?engine request'
  [ "$(openssl req -in "$work/req.pem" -noout -pubkey | openssl pkey -pubin -outform DER | xxd -p)" = \
    "$(openssl pkey -pubin -in "$work/rsa-sign.pem" -outform DER | xxd -p)" ] || fail "the request has another key"
  ;;

*)
  echo "unknown case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS: $case_name"

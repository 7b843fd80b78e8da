#!/usr/bin/env bash
# A signed image download through quarnvale-invoke.exe under wine: nginx on the Linux side serves a
# release whose checksum list is signed with a key made now by gpg, the tool (installed in a folder
# of its own beside the trusted key) fetches, verifies and stores it, and hands it to the workspace
# bridge stand-in with LoadImage.
# What wine cannot show: an https image host checked against the system's certificate store, as
# wine builds that store from the Linux side's certificates and a test CA cannot be added to it
# without changing the machine; the host is plain http on loopback, which the image client allows.
# Wine also sets PROGRAMDATA from its own registry, so the state root is the prefix's
# C:\ProgramData\quarnvale (this test alone uses it).
#   images_test.sh <quarnvale-invoke.exe>
. "$(dirname "$0")/lib.sh"
: "${QV_HOST_BRIDGE:?the bridge stand-in of the Linux side}"

# The release: one archive of "pi", its manifest, and SHA256SUMS with a detached signature.
www=$scratch/www/release
mkdir -p "$www" "$scratch/gnupg" "$scratch/install"
chmod 700 "$scratch/gnupg"
archive=pi-agent-2024.06.1.tar
size=$(((1 << 19) + 7))
head -c "$size" /dev/urandom >"$www/$archive"
python3 - "$www/manifest.json" "$archive" "$(sha256sum <"$www/$archive" | cut -d' ' -f1)" "$size" <<'PY'
import json, sys
path, file, sha, size = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
m = {"version": "1", "imageVersion": "2024.06.1", "generated": "2024-06-01T00:00:00Z",
     "files": [{"file": file, "sha256": sha, "role": "pi", "image": "quarnvale/pi-agent:2024.06.1",
                "sizeBytes": size, "details": {"pi": "0.9.2", "browser": "124.0"},
                "variables": [{"name": "PI_API_KEY", "label": "API key", "kind": "secret"}]}]}
open(path, "w").write(json.dumps(m, indent=2) + "\n")
PY
(cd "$www" && sha256sum manifest.json "$archive" >SHA256SUMS)
gpg_batch() { gpg --homedir "$scratch/gnupg" --batch --yes --no-tty --pinentry-mode loopback --passphrase '' "$@"; }
sign_with() { gpg_batch --armor --local-user "$1" --detach-sign --output "$www/SHA256SUMS.asc" "$www/SHA256SUMS" 2>>"$scratch/gpg.err"; }
gpg_batch --quick-gen-key signer@test ed25519 sign 0 2>>"$scratch/gpg.err"
gpg_batch --quick-gen-key stranger@test ed25519 sign 0 2>>"$scratch/gpg.err"
gpg --homedir "$scratch/gnupg" --batch --armor --export signer@test >"$scratch/install/quarnvale-image-signing.asc"
# The tool as an installation places it: the trusted key beside the executable.
cp "$invoke_exe" "$scratch/install/quarnvale-invoke.exe"
invoke_exe=$scratch/install/quarnvale-invoke.exe

# nginx, plain http on a free loopback port; Debian installs it in /usr/sbin, which a user's PATH
# leaves out.
nginx=$(command -v nginx) || nginx=/usr/sbin/nginx
[ -x "$nginx" ] || nginx=/sbin/nginx
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
mkdir -p "$scratch/nginx/tmp"
cat >"$scratch/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
pid $scratch/nginx/nginx.pid;
error_log $scratch/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $scratch/nginx/tmp/body;
  proxy_temp_path $scratch/nginx/tmp/proxy;
  fastcgi_temp_path $scratch/nginx/tmp/fastcgi;
  uwsgi_temp_path $scratch/nginx/tmp/uwsgi;
  scgi_temp_path $scratch/nginx/tmp/scgi;
  server { listen 127.0.0.1:$port; root $scratch/www; }
}
CONF
"$nginx" -p "$scratch/nginx" -c "$scratch/nginx/nginx.conf" -e "$scratch/nginx/error.log" </dev/null >/dev/null 2>&1 &
peer_pids+=($!)
for _ in $(seq 1200); do  # a minute: only an nginx that never comes up is given up on
  curl -sf -o /dev/null "http://127.0.0.1:$port/release/SHA256SUMS" && break
  sleep 0.05
done
curl -sf -o /dev/null "http://127.0.0.1:$port/release/SHA256SUMS" || { cat "$scratch/nginx/error.log" >&2; fail "nginx did not start"; }

# The bridge stand-in, on a port it picks and prints.
mkfifo "$scratch/bridge.out"
"$QV_HOST_BRIDGE" --port 0 --scenario normal --print-port --log "$scratch/bridge.log" </dev/null >"$scratch/bridge.out" &
peer_pids+=($!)
IFS= read -r -t 30 bridge_port <"$scratch/bridge.out" || fail "the bridge stand-in did not start"

state=$WINEPREFIX/drive_c/ProgramData/quarnvale
rm -rf "$state/images"
export QUARNVALE_WORKSPACE_ADDRESS=127.0.0.1:$bridge_port
export QUARNVALE_IMAGE_BASE_URL=http://127.0.0.1:$port/release/

check "before the download the runtime has no pi image" \
  'ok [{"name":"pi","image":"","size_bytes":0,"state":"missing"}]' "$(invoke silo_images_status)"

# A checksum list signed by a key the installation does not trust is refused before any load.
sign_with stranger@test
refused=$(invoke --wait silo_images_download '{"names":["*"]}')
check "a signature by an untrusted key fails the job" '["failed","1 image(s) failed to load (0 succeeded); retry from the image panel"]' \
  "$(json "$(sed -n 2p <<<"$refused")" '[j[0]["state"], j[0].get("error")]')"
check "the refusal names the signature" \
  'event silo-image-progress {"name":"pi","phase":"verify","done":true,"error":"SHA256SUMS.asc is not signed by the trusted image-signing key"}' \
  "$(grep '^event' "$scratch/invoke.err" | tail -n 1 | tr -d '\r')"
check "nothing was loaded" "0" "$(grep -c '"method":"LoadImage"' "$scratch/bridge.log" || true)"

sign_with signer@test
gpgconf --homedir "$scratch/gnupg" --kill all 2>/dev/null || true
gpgconf --homedir "$scratch/gnupg" --remove-socketdir 2>/dev/null || true
download=$(invoke --wait silo_images_download '{"names":["*"]}')
check "the download answers its job" 'ok "job-1"' "$(sed -n 1p <<<"$download")"
check "the job downloads, verifies and loads the image" \
  '["imageDownload","pi","succeeded","1 image(s) downloaded and loaded"]' \
  "$(json "$(sed -n 2p <<<"$download")" '[j[0]["kind"], j[0]["subject"], j[0]["state"], j[0].get("summary", j[0].get("error"))]')"
check "the verified archive is kept in the state root" "same" \
  "$(cmp -s "$www/$archive" "$state/images/$archive" && echo same || echo different)"
check "the verified manifest is kept" "same" \
  "$(cmp -s "$www/manifest.json" "$state/images/manifest.json" && echo same || echo different)"
check "the bridge was asked to load the image once" "1" "$(grep -c '"method":"LoadImage"' "$scratch/bridge.log" || true)"
check "afterwards the runtime holds it" \
  'ok [{"name":"pi","image":"quarnvale/pi:latest","size_bytes":0,"state":"present"}]' "$(invoke silo_images_status)"
[ "$failures" -eq 0 ] || grep "^event" "$scratch/invoke.err" | tail -n 20
done_checks

#!/usr/bin/env bash
# `quorin ci init` of a Jenkins master, then of an agent of it, inside a
# private mount and network namespace: /srv, /etc (a copy), /var/lib,
# /usr/sbin (a copy) and /tmp are scratch, the system commands that would
# change the machine (apt-get, systemctl, service, update-rc.d, salt-call,
# useradd) only print what they were asked, and everything talks over the
# namespace's own loopback. Root only.
# Usage: scripts/demo-ci.sh <quorin> <velmora-onebox>
set -euo pipefail

if [ "${1:-}" != --inside ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "Skipping the ci init demo: it runs as root only (inside a private mount and network namespace)."
    exit 0
  fi
  if ! unshare --mount --net true 2>/dev/null; then
    echo "Skipping the ci init demo: mount and network namespaces are not permitted here."
    exit 0
  fi
  work=$(mktemp -d -p /var/tmp ci-demo.XXXXXX)
  trap 'rm -rf "$work"' EXIT
  # The namespace puts a scratch /tmp over the real one, which would hide a
  # checkout (and its binaries) under /tmp: the programs and this script run
  # from copies in $work.
  mkdir "$work/programs"
  cp "$(realpath "$1")" "$work/programs/quorin"
  cp "$(realpath "$2")" "$work/programs/velmora-onebox"
  cp "$0" "$work/programs/demo-ci.sh"
  unshare --mount --net --propagation private \
    bash "$work/programs/demo-ci.sh" --inside "$work/programs/quorin" \
    "$work/programs/velmora-onebox" "$work"
  exit $?
fi

quorin=$2 onebox=$3 work=$4
ip link set lo up
# An address for the master's URL, as a host on a network would have.
if ip tuntap add dev eth7 mode tap 2>/dev/null; then
  ip addr add 203.0.113.7/24 dev eth7 && ip link set eth7 up
fi
mkdir -p "$work/srv" "$work/varlib/jenkins" "$work/bin" "$work/home/.velmora"
cp -a /etc "$work/etc"
grep -q '^jenkins:' "$work/etc/passwd" || {
  echo 'jenkins:x:998:998:Jenkins:/var/lib/jenkins:/bin/sh' >>"$work/etc/passwd"
  echo 'jenkins:x:998:' >>"$work/etc/group"
}
cp -a /usr/sbin "$work/usrsbin"
mount --bind "$work/srv" /srv
mount --bind "$work/etc" /etc
mount --bind "$work/varlib" /var/lib
mount --bind "$work/usrsbin" /usr/sbin
mount -t tmpfs tmpfs /tmp
for tool in /usr/bin/apt-get /bin/systemctl /usr/sbin/service \
  /usr/sbin/update-rc.d /usr/bin/salt-call /usr/sbin/useradd /usr/bin/wget \
  /usr/bin/apt-key; do
  name=$(basename "$tool")
  printf '#!/bin/sh\necho "  (stand-in) %s $*"\n' "$name" >"$work/bin/$name"
  chmod 755 "$work/bin/$name"
  real=$(readlink -f "$tool" || true)
  if [ -n "$real" ] && [ -f "$real" ]; then mount --bind "$work/bin/$name" "$real"; fi
done
export PATH="$work/bin:$PATH"
# The Java default trust store an agent copies, beside the real runtimes.
java8=/usr/lib/jvm/java-8-openjdk-amd64/jre/lib/security
if [ ! -e "$java8/cacerts" ] && [ -f /etc/ssl/certs/java/cacerts ]; then
  mkdir "$work/jvm"
  for entry in /usr/lib/jvm/* /usr/lib/jvm/.[!.]*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then
      mkdir "$work/jvm/$(basename "$entry")"
      mount --bind "$entry" "$work/jvm/$(basename "$entry")"
    else
      cp -a "$entry" "$work/jvm/"
    fi
  done
  mkdir -p "$work/jvm/java-8-openjdk-amd64/jre/lib/security"
  cp /etc/ssl/certs/java/cacerts "$work/jvm/java-8-openjdk-amd64/jre/lib/security/"
  mount --rbind "$work/jvm" /usr/lib/jvm
fi

export HOME="$work/home" NO_PROXY='*' no_proxy='*'
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT

start_onebox() {  # data folder, extra flags
  local data=$1
  shift
  "$onebox" --data-dir "$data" "$@" >"$data.out" 2>"$data.err" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^ready$' "$data.out" 2>/dev/null && break
    sleep 0.1
  done
  grep -q '^ready$' "$data.out" || { cat "$data.err" >&2; exit 1; }
  field() { sed -n "s/^$1: //p" "$data.out"; }
  local conduit
  conduit=$(field conduit)
  cat >"$HOME/.velmora/quorinrc.json" <<JSON
{"context": "${conduit#http://}", "auths": [{"apiserver": "$(field grpc)",
 "env": "onebox", "team_id": "onebox", "username": "admin",
 "token": "$(field token)", "settings": {"time_zone": "UTC"},
 "network": {"team_urls": {"scheme": "http", "base_addr": "${conduit#http://}"}}}]}
JSON
  chmod 600 "$HOME/.velmora/quorinrc.json"
  # The onebox plays the release CDN and publishes the bundles' SHA-1.
  export VELMORA_CI_RELEASE_CDN_URL="$conduit/velmora-cdn/binaries"
  VELMORA_CI_SALT_SHA1=$(curl -sf "$VELMORA_CI_RELEASE_CDN_URL/ci-salt/0.4.0/ci-salt.tar.gz.sha1")
  VELMORA_CI_JENKINS_SHA1=$(curl -sf "$VELMORA_CI_RELEASE_CDN_URL/jenkins-server/2.46.2-vl/jenkins-server.tar.gz.sha1")
  export VELMORA_CI_SALT_SHA1 VELMORA_CI_JENKINS_SHA1
}
export VELMORA_ECHO_SERVICE_URL=http://127.0.0.1:9/ip

# The SaltStack repository's signing key, a demo key served over HTTPS on
# loopback and pinned by its fingerprint, as the installer requires.
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --pinentry-mode loopback --passphrase '' --quick-gen-key \
  'SaltStack demo <salt@example.test>' ed25519 sign never 2>/dev/null
keydir=$work/saltstack/apt/debian/8/amd64/archive/2016.11.1
mkdir -p "$keydir"
gpg --export --armor >"$keydir/SALTSTACK-GPG-KEY.pub"
VELMORA_SALTSTACK_KEY_FINGERPRINTS=$(gpg --with-colons --list-keys | sed -n 's/^fpr:::::::::\([0-9A-F]*\):$/\1/p' | head -1)
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/saltstack.key" \
  -out "$work/saltstack.crt" -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 2>/dev/null
(cd "$work/saltstack" && exec openssl s_server -quiet -WWW -accept 127.0.0.1:8444 \
  -cert "$work/saltstack.crt" -key "$work/saltstack.key" >/dev/null 2>&1) &
pids+=($!)
cat /etc/ssl/certs/ca-certificates.crt "$work/saltstack.crt" >"$work/roots.pem"
export VELMORA_SALTSTACK_REPO_HOST=127.0.0.1:8444 VELMORA_SALTSTACK_KEY_FINGERPRINTS
export SSL_CERT_FILE=$work/roots.pem

# The command with the lines worth seeing: downloads, what ran on the host
# (stand-ins), registrations and the result; the full log stays in $work.
step() {
  printf '\n\033[1m$ quorin %s\033[0m\n' "$*"
  "$quorin" "$@" >"$work/step.log" 2>&1 || printf '(exit status %d)\n' "$?"
  grep -E 'registered|Downloading|bytes downloaded|signing key|stand-in\)|trust|Jenkins UI|^\+ (tar|openssl|keytool|cp) ' \
    "$work/step.log" | cut -c1-150
}

echo "== A Jenkins master with a certificate from a private CA"
start_onebox "$work/master"
step ci init --cert-source=SelfSigned
cert=$(ls /srv/jenkins/certificates/*.crt | grep -v ca.local)
printf '\nThe server certificate:\n'
openssl x509 -in "$cert" -noout -subject -issuer -enddate
printf 'The Jenkins user'"'"'s files:\n'
(cd /var/lib/jenkins && find . -type f | sort | sed 's/^/  /')

echo
echo "== An agent of that master (its certificate served on loopback)"
openssl s_server -quiet -www -accept 127.0.0.1:8443 -cert "$cert" \
  -key "${cert%.crt}.key" >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
start_onebox "$work/agent" --ci-server jenkins=https://127.0.0.1:8443
printf 'yes\n' | step ci init
printf '\nThe agent'"'"'s trust store (password from the environment):\n'
STORE_PASSWORD=changeit keytool -list -keystore /var/lib/jenkins/.keystore/cacerts \
  -storepass:env STORE_PASSWORD | grep -i "entries\|$(basename "${cert%.crt}")" || true
echo
echo "ci init demo finished."

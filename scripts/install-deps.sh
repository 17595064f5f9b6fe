#!/usr/bin/env bash
# Installs every Debian package that building, testing, benchmarking and the
# demo need. Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  cmake ninja-build pkg-config g++ ccache git
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev libpugixml-dev
  libgoogle-glog-dev libgflags-dev libunwind-dev libssh-dev
  libssl-dev zlib1g-dev libcpp-httplib-dev libsqlite3-dev uuid-dev
  # the onebox's HTTP server
  libmicrohttpd-dev
  # run time: root certificates, zone database, libcurl (loaded on first use)
  ca-certificates tzdata libcurl4
  # tests
  libgtest-dev libgmock-dev python3 python3-pytest python3-pexpect
  # fuzz targets: clang 14 with libFuzzer and the sanitizers' runtime
  clang libclang-rt-14-dev
  # benchmarks
  hyperfine arcanist
  # arcanist (benchmarks and the end-to-end test against it) runs on PHP
  php-cli php-curl php-xml
)

# --- Artifact repositories: the tools' own readers check what `config maven`
# and `config npm` write (xmllint, npm), and the demo lists the onebox's
# Composer repositories with curl. Debian's npm conflicts with a nodejs from
# NodeSource, which brings its own npm: only ask for it when none is there.
packages+=(libxml2-utils curl)
if ! command -v npm >/dev/null 2>&1; then packages+=(npm); fi

# --- Clusters: kubectl reads what `cluster use` writes, in the end-to-end
# tests and the demo. Debian's kubernetes-client conflicts with a kubectl from
# another package (Google Cloud's, for one): only ask for it when none is there.
if ! command -v kubectl >/dev/null 2>&1; then packages+=(kubernetes-client); fi

# --- CI installer: the end-to-end tests of `ci init` run it in a private
# mount and network namespace (unshare) with the real openssl, ssh-keygen,
# tar and keytool; python3-yaml reads back what the templates write and
# python3-jinja2 renders the Salt states as Salt would.
packages+=(util-linux openssl openssh-client tar openjdk-17-jre-headless python3-yaml
  python3-jinja2)
# Let's Encrypt's side of the master's certificate is tested against pebble,
# the RFC 8555 test server (the package brings pebble-challtestsrv, its DNS
# stand-in, too); xmllint reads the credential store.
packages+=(pebble libxml2-utils)
# gpg makes the repository signing keys the tests pin; gpgv verifies with
# the keyring the installer writes, as apt does.
packages+=(gpg gpgv)

# --- Completion and install: the end-to-end tests load the completion
# scripts in zsh and fish (bash is already there) and check the generated
# manual page with man and groff; `make deb` runs dpkg-shlibdeps.
packages+=(zsh fish man-db groff-base dpkg-dev)

# --- `cluster ssh` (libssh-dev, above): the end-to-end tests start their own
# OpenSSH server and compare with what OpenSSH's ssh decides.
packages+=(openssh-server openssh-client)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"

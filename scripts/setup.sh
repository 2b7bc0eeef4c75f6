#!/usr/bin/env bash
# Installs every Debian package the project needs (quietly, only what is missing),
# generates the German locale for the system error texts, then builds.
#   scripts/setup.sh [release|debug] [TARGET...]   (debug: sanitizers on, as the tests run;
#   without targets everything is built; ZORVAN_WERROR=ON in the environment makes warnings errors)
set -euo pipefail
cd "$(dirname "$0")/.."

kind=${1:-release}
shift $(( $# > 0 ? 1 : 0 ))
targets=("$@")
case "$kind" in
  release) build_type=Release; sanitize=OFF ;;
  debug)   build_type=Debug;   sanitize=ON ;;
  *) echo "usage: $0 [release|debug] [TARGET...]" >&2; exit 2 ;;
esac

packages=(
  build-essential cmake g++ make pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  locales libc-l10n
  libssl-dev libzip-dev libcurl4-openssl-dev
  clang-14 libclang-rt-14-dev clang-format-14
  dovecot-core dovecot-imapd dovecot-pop3d python3-aiosmtpd openssl socat
  qt6-base-dev qt6-qpa-plugins libqt6test6 qt6-translations-l10n fonts-dejavu-core
)

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# German system error texts need a generated German locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE.utf8'; then
  as_root sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen || echo 'de_DE.UTF-8 UTF-8' | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
fi

build_dir="build/$kind"
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="$build_type" -DZORVAN_SANITIZE="$sanitize" \
  -DZORVAN_WERROR="${ZORVAN_WERROR:-OFF}" >/dev/null
if [ ${#targets[@]} -gt 0 ]; then
  cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"
else
  cmake --build "$build_dir" -j"$(nproc)"
fi

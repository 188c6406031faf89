#!/usr/bin/env bash
# One idempotent setup for a fresh Debian 12 machine: system packages, Python 3.13
# virtual environment and the qaro3d package built into it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

need_root() { if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi; }

codename() { . /etc/os-release; echo "${VERSION_CODENAME:-bookworm}"; }

# Derive a backports entry from the machine's own Debian source entry (same mirror),
# so no package host is ever written here.
enable_backports() {
  local suite; suite="$(codename)-backports"
  local target=/etc/apt/sources.list.d/qaro-backports.sources
  if grep -rqs "$suite" /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null; then return 0; fi
  local uri="" keyring=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    # First deb822 stanza whose suites hold the plain release name.
    uri=$(awk -v rel="$(codename)" '
      /^URIs:/ {u=$2} /^Signed-By:/ {k=$2}
      /^Suites:/ { for (i=2;i<=NF;i++) if ($i==rel) found=1 }
      /^$/ { if (found && !done) {print u; done=1}; found=0 }
      END { if (found && !done) print u }' /etc/apt/sources.list.d/debian.sources)
    keyring=$(awk '/^Signed-By:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk -v rel="$(codename)" '$1=="deb" && $3==rel {print $2; exit}' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then echo "setup: no Debian source entry found to derive backports from" >&2; return 1; fi
  {
    echo "Types: deb"
    echo "URIs: $uri"
    echo "Suites: $suite"
    echo "Components: main"
    [ -n "$keyring" ] && echo "Signed-By: $keyring"
  } | need_root tee "$target" >/dev/null
}

system_packages() {
  local pkgs=(build-essential cmake ninja-build pkg-config libembree-dev libomp-dev
              libvulkan-dev vulkan-tools vulkan-validationlayers glslang-tools spirv-tools libgtest-dev)
  local missing=()
  for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
  local suite; suite="$(codename)-backports"
  local mesa_ok=0
  if dpkg -s mesa-vulkan-drivers >/dev/null 2>&1; then
    case "$(dpkg-query -W -f='${Version}' mesa-vulkan-drivers)" in 22.*) ;; *) mesa_ok=1;; esac
  fi
  if [ ${#missing[@]} -eq 0 ] && [ $mesa_ok -eq 1 ]; then return 0; fi
  enable_backports
  need_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  if [ ${#missing[@]} -gt 0 ]; then
    need_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
  # The base suite's lavapipe has no ray query; the backports Mesa does.
  need_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    -t "$suite" mesa-vulkan-drivers
}

find_python() {
  if command -v python3.13 >/dev/null 2>&1 && python3.13 -c 'import sys; assert sys.version_info[:2]==(3,13)' 2>/dev/null; then
    command -v python3.13; return
  fi
  for d in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.13*; do
    if [ -x "$d/bin/python3.13" ]; then echo "$d/bin/python3.13"; return; fi
  done
  echo "setup: Python 3.13 not found (install python3.13 or a pyenv 3.13)" >&2; return 1
}

python_env() {
  if [ ! -x .venv/bin/python ] || ! .venv/bin/python -c 'import sys; assert sys.version_info[:2]==(3,13)' 2>/dev/null; then
    rm -rf .venv
    "$(find_python)" -m venv .venv
  fi
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-dev.txt
}

system_packages
python_env

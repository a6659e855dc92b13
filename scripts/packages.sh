# shellcheck shell=bash
# Sourced by the scripts in this folder: installs the Debian packages a step needs, and only when missing.

# ensure_packages ITEM...: each ITEM is a package name, or "command=package" for a tool found on PATH
# (a tool may come from elsewhere, as python3 from a version manager). Runs `apt-get update` once and
# installs what is missing; needs root.
ensure_packages() {
  local missing=() item cmd pkg
  for item in "$@"; do
    if [[ $item == *=* ]]; then
      cmd=${item%%=*} pkg=${item#*=}
      command -v "$cmd" >/dev/null 2>&1 && continue
    else
      pkg=$item
      dpkg -s "$pkg" >/dev/null 2>&1 && continue
    fi
    missing+=("$pkg")
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  echo "installing: ${missing[*]}"
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What configuring and building needs with the default compiler.
# shellcheck disable=SC2034  # used by the scripts that source this file
BUILD_PACKAGES=("cmake=cmake" "ninja=ninja-build" "g++=g++" libssl-dev libgtest-dev)
# What the clang configurations (sanitizers) need on top.
# shellcheck disable=SC2034
CLANG_PACKAGES=("clang++=clang" libclang-rt-14-dev)
# Tools the tests run.
# shellcheck disable=SC2034
TEST_PACKAGES=("python3=python3" "node=nodejs" "strace=strace")

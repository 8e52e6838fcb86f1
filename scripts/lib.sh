# Shared helpers of the scripts in this folder: sourced, not run.

QF_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QF_JOBS="${QF_JOBS:-$(nproc 2>/dev/null || echo 4)}"

# qf_need_packages PKG...: installs the Debian packages that are missing.
qf_need_packages() {
  local missing=()
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# The packages every build needs.
QF_BUILD_PACKAGES=(g++ cmake make libgtest-dev libgmock-dev libbz2-dev bzip2 curl python3)

# qf_configure DIR ARGS...: configures a build folder from scratch.
qf_configure() {
  local dir="$1"; shift
  rm -rf "$dir"
  cmake -S "$QF_ROOT" -B "$dir" "$@" >/dev/null
}

# Sourced by the scripts that build: finds what is missing and installs it.

have() { command -v "$1" >/dev/null 2>&1; }

# Installs the Debian packages named (as root), or names them and stops.
install_missing() {
  [ $# -gt 0 ] || return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing Debian packages: $* (run as root to install them)" >&2
    exit 1
  fi
  echo "installing: $*"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null
}

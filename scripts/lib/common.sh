# Shared helpers of the project scripts. Source it; do not run it.

QD_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
QD_JOBS=${QD_JOBS:-$(nproc 2>/dev/null || echo 2)}

qd_say() { printf '== %s\n' "$*"; }

# qd_need_packages FILE...: every non-comment word of the files is a Debian
# package. Missing ones are installed with apt-get when running as root;
# otherwise the script names them and fails.
qd_need_packages() {
  local pkgs=() missing=() p
  for f in "$@"; do
    [ -f "$f" ] || continue
    while read -r p _; do
      case "$p" in ''|'#'*) continue ;; esac
      pkgs+=("$p")
    done <"$f"
  done
  for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    qd_say "installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null 2>&1 || {
      apt-get update >/dev/null && apt-get install -y --no-install-recommends "${missing[@]}"
    } || { echo "could not install: ${missing[*]}" >&2; return 1; }
  else
    echo "missing Debian packages: ${missing[*]}" >&2
    echo "install them with: sudo apt-get install ${missing[*]}" >&2
    return 1
  fi
}

# qd_configure DIR [cmake args...]: configures a Ninja build in DIR.
qd_configure() {
  local dir=$1; shift
  cmake -S "$QD_ROOT" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || {
    cat "$dir.configure.log" >&2; return 1; }
}

qd_build() {
  local dir=$1; shift
  cmake --build "$dir" -j "$QD_JOBS" "$@"
}

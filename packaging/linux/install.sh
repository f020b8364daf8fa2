#!/usr/bin/env bash
# Installs Parlox from this unpacked release, for one user or (with root) for all.
#
#   ./parlox/install.sh [PREFIX]              install (again) into PREFIX
#   ./parlox/install.sh --uninstall [PREFIX]  remove what the install added
#
# PREFIX is the directory that will hold the program, by default
# ~/.local/share/parlox (no root needed; the program can update itself there).
# The launcher entry "parlox.desktop" and the icons go into the user's data
# directory ($XDG_DATA_HOME, else ~/.local/share); run as root with a PREFIX
# outside the home directory (such as /opt/parlox) they go into /usr/local/share
# for every user. The install makes Parlox the handler of parlox:// links
# (xdg-mime) and may be run again at any time. Uninstalling never touches the
# meetings and settings in the application directory ($PARLOX_HOME, else ~/.parlox).
set -euo pipefail

say() { printf 'parlox install: %s\n' "$*"; }
die() {
  printf 'parlox install: %s\n' "$*" >&2
  exit 1
}

mode=install
if [ "${1:-}" = --uninstall ]; then
  mode=uninstall
  shift
fi
case "${1:-}" in -*) die "usage: install.sh [PREFIX] | install.sh --uninstall [PREFIX]" ;; esac
[ $# -le 1 ] || die "usage: install.sh [PREFIX] | install.sh --uninstall [PREFIX]"

[ -n "${HOME:-}" ] || die "HOME is not set"
data_home=${XDG_DATA_HOME:-}
case $data_home in /*) ;; *) data_home=$HOME/.local/share ;; esac
config_home=${XDG_CONFIG_HOME:-}
case $config_home in /*) ;; *) config_home=$HOME/.config ;; esac

prefix=${1:-$data_home/parlox}
case $prefix in /*) ;; *) prefix=$PWD/$prefix ;; esac
while [ "${prefix%/}" != "$prefix" ] && [ "$prefix" != / ]; do prefix=${prefix%/}; done
case $prefix in / | "$HOME" | "$data_home" | /usr | /usr/local | /opt) die "$prefix cannot be the program's own directory" ;; esac

if [ "$(id -u)" = 0 ] && [ "${prefix#"$HOME"/}" = "$prefix" ]; then
  share=/usr/local/share
  for_all=1
else
  share=$data_home
  for_all=0
fi
entry=$share/applications/parlox.desktop
icons=$share/icons/hicolor

is_parlox_tree() { [ -f "$1/.parlox-install" ] && [ -x "$1/parlox" ]; }

# Icon and launcher caches, refreshed only where the desktop keeps them.
refresh_caches() {
  if [ -f "$icons/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -f -t "$icons" || true
  fi
  if command -v update-desktop-database >/dev/null && [ -d "$share/applications" ]; then
    update-desktop-database -q "$share/applications" || true
  fi
}

# Drops the parlox:// default that the install set from a mimeapps.list.
forget_scheme() {
  local list=$1
  [ -f "$list" ] || return 0
  grep -qx 'x-scheme-handler/parlox=parlox.desktop;\{0,1\}' "$list" || return 0
  local tmp
  tmp=$(mktemp "$list.XXXXXX")
  grep -vx 'x-scheme-handler/parlox=parlox.desktop;\{0,1\}' "$list" >"$tmp" || true
  chmod --reference="$list" "$tmp" 2>/dev/null || true
  mv -f "$tmp" "$list"
}

uninstall() {
  if [ -e "$prefix" ] && ! is_parlox_tree "$prefix"; then
    die "$prefix is not a Parlox installation (no .parlox-install): nothing removed"
  fi
  # The launcher entry, and the log-in start the program wrote, go when they
  # run this program (an entry of another installation stays).
  local exec_line=""
  if [ -x "$prefix/parlox" ]; then
    exec_line=$("$prefix/parlox" desktop-entry 2>/dev/null | grep '^Exec=' || true)
  fi
  if [ -n "$exec_line" ]; then
    [ -f "$entry" ] && grep -qxF -- "$exec_line" "$entry" && rm -f "$entry"
    # The log-in start always quotes the program; the launcher entry only when it must.
    local login_line=${exec_line% %u}
    case $login_line in Exec=\"*) ;; *) login_line="Exec=\"${login_line#Exec=}\"" ;; esac
    local autostart=$config_home/autostart/parlox.desktop
    [ -f "$autostart" ] && grep -qxF -- "$login_line --autostart" "$autostart" && rm -f "$autostart"
  elif [ -f "$entry" ] && grep -qF -- "$prefix/parlox" "$entry"; then
    rm -f "$entry"
  fi
  if [ -d "$prefix/icons/hicolor" ]; then
    (cd "$prefix/icons/hicolor" && find . -name 'parlox.*' -type f) | while IFS= read -r icon; do
      rm -f "$icons/$icon"
    done
  fi
  [ "$for_all" = 1 ] || forget_scheme "$config_home/mimeapps.list"
  rm -rf -- "$prefix"
  refresh_caches
  say "removed $prefix; your meetings and settings stay in ${PARLOX_HOME:-$HOME/.parlox}"
}

install_tree() {
  local src
  src=$(cd "$(dirname "$0")" && pwd -P)
  is_parlox_tree "$src" || die "$src is not an unpacked Parlox release"
  if [ -e "$prefix" ] && ! is_parlox_tree "$prefix"; then
    if [ ! -d "$prefix" ] || [ -n "$(ls -A "$prefix")" ]; then
      die "$prefix exists and is not a Parlox installation: choose another PREFIX"
    fi
  fi
  local here_now=""
  [ -d "$prefix" ] && here_now=$(cd "$prefix" && pwd -P)
  if [ "$here_now" != "$src" ]; then
    # The new tree is put together beside the old one and swapped in, so a
    # failure leaves the old installation as it was.
    local parent stage
    parent=$(dirname "$prefix")
    mkdir -p "$parent"
    stage=$(mktemp -d "$parent/.parlox-install-XXXXXX")
    trap 'rm -rf -- "$stage"' EXIT
    cp -R --preserve=mode "$src" "$stage/parlox"
    chmod 0755 "$stage/parlox"
    if [ -e "$prefix" ]; then mv -T -- "$prefix" "$stage/old"; fi
    if ! mv -T -- "$stage/parlox" "$prefix"; then
      [ -e "$stage/old" ] && mv -T -- "$stage/old" "$prefix"
      die "cannot move the new tree to $prefix"
    fi
    rm -rf -- "$stage"
    trap - EXIT
  fi

  mkdir -p "$share/applications" "$icons"
  local text
  text=$("$prefix/parlox" desktop-entry) ||
    die "$prefix/parlox does not run here: install the packages the README names"
  printf '%s\n' "$text" >"$entry.tmp"
  chmod 0644 "$entry.tmp"
  mv -f "$entry.tmp" "$entry"
  (cd "$prefix/icons" && cp -R --no-preserve=timestamps hicolor/. "$icons/")
  refresh_caches
  if [ "$for_all" = 0 ]; then
    if command -v xdg-mime >/dev/null; then
      xdg-mime default parlox.desktop x-scheme-handler/parlox
    else
      say "xdg-mime (xdg-utils) is missing: parlox:// links are not registered"
    fi
  fi
  say "installed $prefix/parlox; start Parlox from your applications menu"
}

if [ "$mode" = uninstall ]; then uninstall; else install_tree; fi

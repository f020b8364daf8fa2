#!/usr/bin/env bash
# Installs Parlox from this unpacked release, for one user or (with root) for all.
#
#   ./parlox/install.sh [PREFIX]              install (again) into PREFIX
#   ./parlox/install.sh --uninstall [PREFIX]  remove what the install added
#
# PREFIX is the directory that will hold the program, by default
# ~/.local/share/parlox (no root needed; the program can update itself there).
# The launcher entry "parlox.desktop" and the icons go into the user's data
# directory ($XDG_DATA_HOME, else ~/.local/share), and the command "parlox"
# into ~/.local/bin as a link to the program; run as root with a PREFIX outside
# the home directory (such as /opt/parlox) they go into /usr/local/share and
# /usr/local/bin for every user. A "parlox" there that is not a link to a
# Parlox installation is left as it is. The install makes Parlox the handler of
# parlox:// links (xdg-mime) and may be run again at any time.
#
# The entry, icons and link association are shared by every installation of
# the user (or of the system): the last install owns them, and an uninstall
# removes them only when the entry starts the program it removes. The
# directories the install made for them are named in the entry
# (X-Parlox-Made-Directories), so that the uninstall removes those it leaves
# empty and no other. Uninstalling never touches the meetings and settings in
# the application directory ($PARLOX_HOME, else ~/.parlox).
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
  bin_dir=/usr/local/bin
  for_all=1
else
  share=$data_home
  bin_dir=$HOME/.local/bin
  for_all=0
fi
entry=$share/applications/parlox.desktop
icons=$share/icons/hicolor
made_key=X-Parlox-Made-Directories

is_parlox_tree() { [ -f "$1/.parlox-install" ] && [ -x "$1/parlox" ]; }

# The program's path as an entry's Exec key names it, the way the program
# writes its entries: quoted as one argument ('"', '`', '$' and '\' escaped,
# '%' doubled), then every backslash escaped once more for the key file. With
# "plain", a path of letters, digits and "/._+-" alone is written as it is
# (the launcher entry's form).
exec_program() {
  local path=$1 LC_ALL=C
  if [ "${2:-}" = plain ]; then
    case $path in *[!A-Za-z0-9/._+-]*) ;; *)
      printf '%s' "$path"
      return
      ;;
    esac
  fi
  path=${path//\\/\\\\}
  path=${path//\"/\\\"}
  path=${path//\`/\\\`}
  path=${path//\$/\\\$}
  path=${path//%/%%}
  path="\"$path\""
  printf '%s' "${path//\\/\\\\}"
}

# Whether the launcher entry is the one that starts the program at $1.
entry_starts() { [ -f "$entry" ] && grep -qxF -- "Exec=$(exec_program "$1" plain) %u" "$entry"; }

# The directories below $share that the entry names as made by an install,
# one a line; only the names an install makes are taken.
made_directories() {
  [ -f "$entry" ] || return 0
  local list item
  list=$(sed -n "s/^$made_key=//p" "$entry" | head -n 1)
  local IFS=';'
  for item in $list; do
    case $item in applications | icons | icons/hicolor | icons/hicolor/*) ;; *) continue ;; esac
    case /$item/ in */../* | */./* | *//*) continue ;; esac
    printf '%s\n' "$item"
  done
}

# Whether $1 is a link to the program of a Parlox installation, or to a
# "parlox" in a directory that is gone (an installation removed by hand).
is_our_link() {
  [ -L "$1" ] || return 1
  local target
  target=$(readlink -m -- "$1")
  [ "${target##*/}" = parlox ] || return 1
  is_parlox_tree "${target%/*}" || [ ! -e "${target%/*}" ]
}

# Whether a process runs the program at $1 (a user sees their own; root every one).
program_runs() {
  local exe
  while IFS= read -r exe; do
    if [ "$exe" = "$1" ]; then return 0; fi
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -type l -printf '%l\n' 2>/dev/null)
  return 1
}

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
  if [ -L "$prefix" ]; then
    die "$prefix is a link: uninstall the directory it leads to ($(readlink -m -- "$prefix")); nothing removed"
  fi
  if [ ! -e "$prefix" ]; then
    die "$prefix is not a Parlox installation (it does not exist): nothing removed"
  fi
  if ! is_parlox_tree "$prefix"; then
    die "$prefix is not a Parlox installation (no .parlox-install beside the program): nothing removed"
  fi
  local real program
  real=$(cd -- "$prefix" && pwd -P)
  program=$real/parlox

  # The log-in start the program wrote goes when it runs this program.
  local autostart=$config_home/autostart/parlox.desktop
  if [ -f "$autostart" ] && grep -qxF -- "Exec=$(exec_program "$program") --autostart" "$autostart"; then
    rm -f -- "$autostart"
  fi
  # The entry, the icons and the link association go when the entry is this
  # installation's; those of another installation stay.
  local made=""
  if entry_starts "$program"; then
    made=$(made_directories)
    rm -f -- "$entry"
    if [ -d "$prefix/icons/hicolor" ]; then
      (cd "$prefix/icons/hicolor" && find . -name 'parlox.*' -type f) | while IFS= read -r icon; do
        rm -f -- "$icons/$icon"
      done
    fi
    [ "$for_all" = 1 ] || forget_scheme "$config_home/mimeapps.list"
  fi
  if is_our_link "$bin_dir/parlox"; then
    case $(readlink -m -- "$bin_dir/parlox") in "$real"/*) rm -f -- "$bin_dir/parlox" ;; esac
  fi
  rm -rf -- "$prefix"
  # The directories the installs made, deepest first, when nothing is left in
  # them (the launcher cache the install's refresh wrote goes with its directory).
  local dir
  printf '%s\n' "$made" | sort -r | while IFS= read -r dir; do
    if [ -z "$dir" ] || [ ! -d "$share/$dir" ] || [ -L "$share/$dir" ]; then continue; fi
    if [ "$dir" = applications ] && [ "$(ls -A -- "$share/$dir")" = mimeinfo.cache ]; then
      rm -f -- "$share/$dir/mimeinfo.cache"
    fi
    rmdir -- "$share/$dir" 2>/dev/null || true
  done
  refresh_caches
  if [ "$for_all" = 1 ]; then
    say "removed $prefix; each user's meetings and settings stay in their own ~/.parlox"
  else
    say "removed $prefix; your meetings and settings stay in ${PARLOX_HOME:-$HOME/.parlox}"
  fi
}

# The command "parlox" on the PATH: a link to the program, made or moved to
# this installation unless something else has that name; sets $command to
# what starts the program.
link_command() {
  local program=$1 link=$bin_dir/parlox
  command=$program
  if { [ -e "$link" ] || [ -L "$link" ]; } && ! is_our_link "$link"; then
    say "$link exists and is not Parlox's: left as it is"
    return 0
  fi
  mkdir -p -- "$bin_dir"
  local tmp=$bin_dir/.parlox-link-$$
  rm -f -- "$tmp"
  ln -s -- "$program" "$tmp"
  mv -fT -- "$tmp" "$link"
  command=parlox
  if [ "$for_all" = 0 ]; then
    case ":$PATH:" in *":$bin_dir:"*) ;; *)
      say "$bin_dir is not on this shell's PATH yet: log in again (Debian's ~/.profile adds it when it exists)"
      ;;
    esac
  fi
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
  local here_now="" was_running=0
  [ -d "$prefix" ] && here_now=$(cd "$prefix" && pwd -P)
  if [ "$here_now" != "$src" ]; then
    if [ -n "$here_now" ] && program_runs "$here_now/parlox"; then was_running=1; fi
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
  local program
  program=$(cd "$prefix" && pwd -P)/parlox

  local text
  text=$("$prefix/parlox" desktop-entry) ||
    die "$prefix/parlox does not run here: install the packages the README names"
  # The directories this install makes for the entry and icons, with those the
  # entry it replaces names (made by an earlier install).
  local made dir
  made=$(
    made_directories
    { printf '%s\n' applications icons icons/hicolor; (cd "$prefix/icons" && find hicolor -mindepth 1 -type d) |
      sed 's,^,icons/,'; } | while IFS= read -r dir; do
      [ -e "$share/$dir" ] || printf '%s\n' "$dir"
    done
  )
  made=$(printf '%s\n' "$made" | sed '/^$/d' | sort -u | tr '\n' ';')
  mkdir -p "$share/applications" "$icons"
  {
    printf '%s\n' "$text"
    [ -z "$made" ] || printf '%s=%s\n' "$made_key" "$made"
  } >"$entry.tmp"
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
  local command
  link_command "$program"
  say "installed $program; start Parlox from your applications menu or run $command"
  if [ "$was_running" = 1 ]; then
    say "Parlox is running: it stays the program installed before until you quit it and start it again"
  fi
}

if [ "$mode" = uninstall ]; then uninstall; else install_tree; fi

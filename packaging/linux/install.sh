#!/usr/bin/env bash
# Installs Parlox from this unpacked release, for one user or (with root) for all.
#
#   ./parlox/install.sh [PREFIX]              install (again) into PREFIX
#   ./parlox/install.sh --uninstall [PREFIX]  remove what the install added
#
# PREFIX is the directory that will hold the program, by default
# ~/.local/share/parlox (no root needed; the program can update itself there).
# Every spelling of it names the same directory ("dir", "dir/", "dir/.",
# "dir/sub/..", "." inside it); a ".." after a link, which leads elsewhere than
# it reads, is refused. The launcher entry "parlox.desktop" and the icons go
# into the user's data directory ($XDG_DATA_HOME, else ~/.local/share), and the
# command "parlox" into ~/.local/bin as a link to the program; run as root with
# a PREFIX outside the home directory (such as /opt/parlox) they go into
# /usr/local/share and /usr/local/bin for every user, readable by every user
# whatever the umask (directories and programs 0755, other files 0644). A
# "parlox" there that is not a link to a Parlox installation is left as it is.
# The install makes Parlox the handler of parlox:// links (xdg-mime) and may be
# run again at any time.
#
# The entry, icons and link association are shared by every installation of
# the user (or of the system): the last install owns them, and an uninstall
# removes them only when the entry starts the program it removes. The
# directories the install made for them are named in the entry
# (X-Parlox-Made-Directories), so that the uninstall removes those it leaves
# empty and no other. Uninstalling never touches the meetings and settings in
# the application directory ($PARLOX_HOME, else ~/.parlox).
#
# A run changes everything or nothing. What it replaces or removes is first set
# aside (renamed beside itself, the program's directory included) and goes only
# once every step has succeeded; a failed step takes back the steps before it,
# last first, and the run stops with one line naming the step and the system's
# reason. A run stopped by a signal (Ctrl-C, a closed terminal, a log-out) is
# taken back the same way, with the line "stopped: interrupted"; past its last
# step it ends what it has begun and says what it did. So the installation
# there before stays whole, and there is never a launcher entry, command or
# link association without its program, nor a program that its entry no
# longer starts.
set -euo pipefail

say() { printf 'parlox install: %s\n' "$*"; }
die() {
  printf 'parlox install: %s\n' "$*" >&2
  phase=said
  exit 1
}
usage="usage: install.sh [PREFIX] | install.sh --uninstall [PREFIX]"

mode=install
if [ "${1:-}" = --uninstall ]; then
  mode=uninstall
  shift
fi
case "${1:-}" in -*) die "$usage" ;; esac
[ $# -le 1 ] || die "$usage"
if [ "$mode" = install ]; then unchanged="nothing changed"; else unchanged="nothing removed"; fi

# Signals and the run's end are taken here alone. Before the first change a
# signal stops the run at once; while its steps run, it is noted and the run
# stops at the start of the next step or at the end of the steps, so no step is
# parted from its bookkeeping; once the run takes its steps back, or keeps them
# all, signals are ignored (by the commands it runs as well), so that it ends
# what it has begun and says what it did. A run that ends otherwise than by its
# own last line (a command that failed unexpectedly, or one a signal ended)
# says what became of it as well.
phase=checking  # checking: nothing changed yet; changing: the steps run; settled: taken back or kept; said: ended
interrupted=""
on_signal() {
  if [ "$phase" = checking ]; then die "stopped: interrupted; $unchanged"; fi
  interrupted=1
}
on_exit() {
  [ "$1" != 0 ] || return 0
  case $phase in
    checking)
      if [ -n "$interrupted" ] || [ "$1" -gt 128 ]; then die "stopped: interrupted; $unchanged"; fi
      die "stopped by an unexpected failure: exit status $1; $unchanged"
      ;;
    changing) fail "stopped by an unexpected failure" "exit status $1" ;;
  esac
}
trap on_signal INT TERM HUP
trap 'on_exit $?' EXIT

# Sets $cleaned to the absolute path $1 written plainly: without ".", "..",
# doubled or trailing "/".
clean_path() {
  local part IFS=/
  local -a kept=()
  set -f
  for part in $1; do
    case $part in
      '' | .) ;;
      ..) [ ${#kept[@]} -eq 0 ] || kept=("${kept[@]:0:${#kept[@]}-1}") ;;
      *) kept+=("$part") ;;
    esac
  done
  set +f
  printf -v cleaned '/%s' "${kept[@]}"
}

[ -n "${HOME:-}" ] || die "HOME is not set"
case $HOME in /*) ;; *) die "HOME is not an absolute path: $HOME" ;; esac
clean_path "$HOME"
home=$cleaned
data_home=${XDG_DATA_HOME:-}
case $data_home in /*) ;; *) data_home=$home/.local/share ;; esac
clean_path "$data_home"
data_home=$cleaned
config_home=${XDG_CONFIG_HOME:-}
case $config_home in /*) ;; *) config_home=$home/.config ;; esac
clean_path "$config_home"
config_home=$cleaned

# The program's directory, worked out once from any spelling of it.
given=${1:-$data_home/parlox}
case $given in /*) spelled=$given ;; *) spelled=$PWD/$given ;; esac
clean_path "$spelled"
prefix=$cleaned
reached=$(realpath -m -- "$spelled" 2>/dev/null) || die "$given cannot be followed to a directory (a loop of links?)"
if [ "$reached" != "$(realpath -m -- "$prefix")" ]; then
  die "$given leads through a link to $reached, not to $prefix: name the directory itself; $unchanged"
fi
case $prefix in / | "$home" | "$data_home" | /usr | /usr/local | /opt) die "$prefix cannot be the program's own directory" ;; esac
parent=${prefix%/*}
[ -n "$parent" ] || parent=/

if [ "$(id -u)" = 0 ] && [ "${prefix#"$home"/}" = "$prefix" ]; then
  share=/usr/local/share
  bin_dir=/usr/local/bin
  for_all=1
  # What is made for every user is readable by every user, whatever root's umask.
  umask 022
else
  share=$data_home
  bin_dir=$home/.local/bin
  for_all=0
fi
entry=$share/applications/parlox.desktop
icons=$share/icons/hicolor
made_key=X-Parlox-Made-Directories
scheme_line='x-scheme-handler/parlox=parlox.desktop;\{0,1\}'

# The release this script belongs to, found before leaving the directory it
# was started from: nothing below depends on that directory, which the
# uninstall of "." removes.
src=$(cd -P -- "$(dirname -- "$0")" 2>/dev/null && pwd -P) || src=""
cd /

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

# Whether a process runs the program of the installation in $1, or the one that
# an install, update or uninstall there has just set aside (a user sees their
# own processes; root every one).
program_runs() {
  local dir=$1 exe
  while IFS= read -r exe; do
    case ${exe% (deleted)} in "$dir/parlox" | "${dir%/*}"/.parlox-*/parlox) return 0 ;; esac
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

# ---- One run, all or nothing ----

# Each step records how to take itself back before it runs, and that record
# acts only on what the step did: what the step moves is moved back when it is
# at its new name and its old name is free, what it writes goes by the name it
# writes it under, and a directory it makes goes only when empty. So a step
# that was stopped halfway, or never ran, is taken back as well as one that
# ran whole, and taking back never deletes what was there before the run.

undo=()         # commands that take back the steps, run last first when the run stops
aside_paths=()  # what the steps set aside, removed with one rm once every step has succeeded

# Records a command (its words quoted for eval) to take back the step about to be taken.
on_undo() {
  local command
  printf -v command '%q ' "$@"
  undo+=("$command")
}
remove_empty_dir() { rmdir -- "$1" 2>/dev/null || true; }

# Takes back a move of $2 to $1: moves $1 back when it is there and $2 is free.
move_back() {
  if { [ -e "$1" ] || [ -L "$1" ]; } && [ ! -e "$2" ] && [ ! -L "$2" ]; then mv -fT -- "$1" "$2"; fi
}

# The system's reason in the first line of a command's complaint (its last
# part: "Permission denied"); with "whole", that line less the command's name,
# which names the file the reason concerns.
reason_of() {
  local text=${1%%$'\n'*}
  if [ "${2:-}" = whole ]; then
    if [[ $text =~ ^[a-z][a-z-]*:\  ]]; then text=${text#*: }; fi
  else
    text=${text##*: }
  fi
  printf '%s' "${text:-it failed}"
}

# From here on the run is not stopped: it takes its steps back or keeps them all.
settle() {
  phase=settled
  trap '' INT TERM HUP
}

# Stops the run at the failed step $1 (the complaint $2): takes back every step
# taken, last first, and says in one line what failed and why (that it was
# stopped, when a signal has come).
fail() {
  local step=$1 reason i err stuck=""
  reason=$(reason_of "$2" "${3:-}")
  if [ -n "$interrupted" ]; then
    step=stopped
    reason=interrupted
  fi
  settle
  for ((i = ${#undo[@]} - 1; i >= 0; i--)); do
    err=$(eval "${undo[i]}" 2>&1 >/dev/null) || stuck=${stuck:-$(reason_of "$err" whole)}
  done
  if [ -n "$stuck" ]; then
    die "$step: $reason; taking back the steps before it failed as well: $stuck"
  fi
  die "$step: $reason; $unchanged"
}

# The run stops here, taking back its steps, when a signal has come.
take_signal() { [ -z "$interrupted" ] || fail stopped interrupted; }

# try [--names-file] STEP COMMAND [ARG...]: runs one step's command, unless a
# signal has come. A failure stops the run with the system's reason, or, with
# --names-file (a step over many files), with the complaint less the command's
# name, which names the file.
try() {
  local how="" step err
  if [ "$1" = --names-file ]; then
    how=whole
    shift
  fi
  step=$1
  shift
  take_signal
  err=$("$@" 2>&1 >/dev/null) && return 0
  fail "$step" "$err" "$how"
}

begin() { phase=changing; }

# Every step has succeeded (unless a signal has come): what was set aside goes.
# Sets $stuck to the first complaint of a removal that failed (empty when all went).
finish_run() {
  local err
  take_signal
  settle
  stuck=""
  if [ ${#aside_paths[@]} -gt 0 ]; then
    err=$(rm -rf -- "${aside_paths[@]}" 2>&1 >/dev/null) || stuck=$(reason_of "$err" whole)
  fi
}

# Makes directory $2 and those above it that are missing (step $1).
make_dir() {
  local step=$1 up=$2 i
  local -a missing=()
  while [ -n "$up" ] && [ ! -e "$up" ] && [ ! -L "$up" ]; do
    missing+=("$up")
    up=${up%/*}
  done
  for ((i = ${#missing[@]} - 1; i >= 0; i--)); do
    on_undo remove_empty_dir "${missing[i]}"
    try "$step" mkdir -- "${missing[i]}"
  done
}

# Sets the file, link or directory $2 aside (step $1): renamed beside itself,
# it comes back when a later step fails and goes when the run succeeds.
set_aside() {
  local step=$1 path=$2
  local aside=${path%/*}/.parlox-aside-$$-${path##*/}
  on_undo move_back "$aside" "$path"
  aside_paths+=("$aside")
  try "$step" mv -fT -- "$path" "$aside"
}

# Puts the new file $2, written beside $3, in place as $3 (step $1), setting
# aside what was there.
put_file() {
  local step=$1 new=$2 path=$3
  if [ -e "$path" ] || [ -L "$path" ]; then set_aside "$step" "$path"; fi
  on_undo move_back "$path" "$new"
  try "$step" mv -fT -- "$new" "$path"
}

# Sets $new to a name beside $1 for its new version while it is written.
new_beside() { new=${1%/*}/.parlox-new-$$-${1##*/}; }

write_file() { printf '%s' "$2" >"$1"; }

# Stops before any change when the tree $2 could not be deleted whole: a
# directory in it that this user cannot empty.
check_removable() {
  local step=$1 blocked
  blocked=$(find "$2" -type d \( ! -readable -o ! -writable -o ! -executable \) -print -quit 2>/dev/null) ||
    blocked=$2
  [ -z "$blocked" ] || die "$step: $blocked cannot be emptied (no write permission there); $unchanged"
}

# Directories 0755, programs 0755, other files 0644.
open_modes() {
  find "$1" -type d -exec chmod 0755 {} + &&
    find "$1" -type f -perm /111 -exec chmod 0755 {} + &&
    find "$1" -type f ! -perm /111 -exec chmod 0644 {} +
}

without_scheme() { grep -vx -- "$scheme_line" "$1" >"$2" || [ $? -eq 1 ]; }

# Makes Parlox the handler of parlox:// links in the list $1. xdg-mime ends
# well even when it could not write the list: the list tells.
register_scheme() {
  local err
  err=$(XDG_CONFIG_HOME=$config_home xdg-mime default parlox.desktop x-scheme-handler/parlox 2>&1 >/dev/null) || true
  grep -qx -- "$scheme_line" "$1" 2>/dev/null && return 0
  printf '%s\n' "${err:-xdg-mime did not write it}" >&2
  return 1
}

# ---- Uninstall ----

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
  real=$(cd -P -- "$prefix" && pwd -P)
  program=$real/parlox

  # What goes: the log-in start the program wrote when it runs this program;
  # the entry, the icons and the link association when the entry is this
  # installation's (those of another installation stay); the command when it
  # leads into this installation.
  local autostart=$config_home/autostart/parlox.desktop entry_goes=0 made="" list=$config_home/mimeapps.list
  local link=$bin_dir/parlox command_goes=0 was_running=0 icon
  local -a icon_files=()
  if ! { [ -f "$autostart" ] && grep -qxF -- "Exec=$(exec_program "$program") --autostart" "$autostart"; }; then
    autostart=""
  fi
  if entry_starts "$program"; then
    entry_goes=1
    made=$(made_directories)
    if [ -d "$prefix/icons/hicolor" ]; then
      while IFS= read -r -d '' icon; do
        icon=$icons/${icon#./}
        if [ -e "$icon" ] || [ -L "$icon" ]; then icon_files+=("$icon"); fi
      done < <(cd "$prefix/icons/hicolor" && find . -name 'parlox.*' -type f -print0)
    fi
  fi
  if [ "$for_all" = 1 ] || [ "$entry_goes" = 0 ] || ! grep -qx -- "$scheme_line" "$list" 2>/dev/null; then list=""; fi
  if is_our_link "$link"; then
    case $(readlink -m -- "$link") in "$real"/*) command_goes=1 ;; esac
  fi
  if program_runs "$real"; then was_running=1; fi
  check_removable "cannot remove $prefix" "$prefix"

  begin
  # The program first, renamed aside whole (to a name no file has): a later
  # failure puts it back.
  local trash
  trash=$(mktemp -u "$parent/.parlox-uninstall-XXXXXX")
  on_undo move_back "$trash" "$prefix"
  aside_paths+=("$trash")
  try "cannot remove $prefix" mv -fT -- "$prefix" "$trash"
  [ -z "$autostart" ] || set_aside "cannot remove the log-in start $autostart" "$autostart"
  if [ "$entry_goes" = 1 ]; then
    set_aside "cannot remove the launcher entry $entry" "$entry"
    for icon in "${icon_files[@]}"; do set_aside "cannot remove the icon $icon" "$icon"; done
  fi
  if [ -n "$list" ]; then
    local step="cannot remove the parlox:// association from $list" new
    new_beside "$list"
    on_undo rm -f -- "$new"
    try "$step" cp -p -- "$list" "$new"
    try "$step" without_scheme "$list" "$new"
    put_file "$step" "$new" "$list"
  fi
  [ "$command_goes" = 0 ] || set_aside "cannot remove the command $link" "$link"

  local stuck
  finish_run
  # The directories the installs made, deepest first, when nothing is left in
  # them (the launcher cache the install's refresh wrote goes with its directory).
  local dir
  printf '%s\n' "$made" | sort -r | while IFS= read -r dir; do
    if [ -z "$dir" ] || [ ! -d "$share/$dir" ] || [ -L "$share/$dir" ]; then continue; fi
    if [ "$dir" = applications ] && [ "$(ls -A -- "$share/$dir")" = mimeinfo.cache ]; then
      rm -f -- "$share/$dir/mimeinfo.cache"
    fi
    remove_empty_dir "$share/$dir"
  done
  refresh_caches
  [ -z "$stuck" ] || die "removed $prefix, but what it set aside is not all deleted: $stuck; delete $parent/.parlox-uninstall-* by hand"
  if [ "$was_running" = 1 ]; then
    say "Parlox is running: it goes on until you quit it"
  fi
  if [ "$for_all" = 1 ]; then
    say "removed $prefix; each user keeps their meetings and settings in ~/.parlox and their log-in start entry, which no longer starts anything, and directories that other programs share (~/.local/bin, ~/.local/share/applications, …) stay"
  else
    say "removed $prefix; your meetings and settings stay in ${PARLOX_HOME:-$home/.parlox}"
  fi
}

# ---- Install ----

install_tree() {
  is_parlox_tree "$src" || die "$src is not an unpacked Parlox release"
  if [ -e "$prefix" ] && ! is_parlox_tree "$prefix"; then
    if [ ! -d "$prefix" ] || [ -n "$(ls -A "$prefix")" ]; then
      die "$prefix exists and is not a Parlox installation: choose another PREFIX"
    fi
  fi
  local here_now="" was_running=0
  if [ -d "$prefix" ]; then
    here_now=$(cd -P -- "$prefix" 2>&1 && pwd -P) || die "cannot replace $prefix: $(reason_of "$here_now"); $unchanged"
  fi
  if [ "$here_now" != "$src" ] && [ -n "$here_now" ]; then
    if program_runs "$here_now"; then was_running=1; fi
    [ -L "$prefix" ] || check_removable "cannot replace $prefix" "$prefix"
  fi
  # The directories this install makes for the entry and icons, with those the
  # entry it replaces names (made by an earlier install).
  local made dir
  made=$(
    made_directories
    { printf '%s\n' applications icons icons/hicolor; (cd "$src/icons" && find hicolor -mindepth 1 -type d) |
      sed 's,^,icons/,'; } | while IFS= read -r dir; do
      [ -e "$share/$dir" ] || printf '%s\n' "$dir"
    done
  )
  made=$(printf '%s\n' "$made" | sed '/^$/d' | sort -u | tr '\n' ';')

  begin
  if [ "$here_now" != "$src" ]; then
    # The new tree is put together beside the old one, in a directory of its
    # own (the stage), and swapped in: the old one goes into the stage as
    # "old", the copy "parlox" out of it. Taking back moves them back; what is
    # deleted then is the copy alone, by its own name, and the stage when empty.
    local stage
    make_dir "cannot make $parent" "$parent"
    stage=$(mktemp -u "$parent/.parlox-install-XXXXXX")
    on_undo remove_empty_dir "$stage"
    aside_paths+=("$stage")
    try "cannot copy the release to $prefix" mkdir -m 0700 -- "$stage"
    on_undo rm -rf -- "$stage/parlox"
    try --names-file "cannot copy the release to $prefix" cp -R --preserve=mode -- "$src" "$stage/parlox"
    if [ "$for_all" = 1 ]; then
      try --names-file "cannot set the modes of the copy in $stage" open_modes "$stage/parlox"
    else
      try "cannot set the mode of $stage/parlox" chmod 0755 "$stage/parlox"
    fi
    if [ -e "$prefix" ] || [ -L "$prefix" ]; then
      on_undo move_back "$stage/old" "$prefix"
      try "cannot move the installation in $prefix aside" mv -fT -- "$prefix" "$stage/old"
    fi
    on_undo move_back "$prefix" "$stage/parlox"
    try "cannot move the new tree to $prefix" mv -fT -- "$stage/parlox" "$prefix"
  fi
  local program text
  program=$(cd -P -- "$prefix" && pwd -P)/parlox
  if ! text=$("$prefix/parlox" desktop-entry 2>/dev/null); then
    fail "$prefix/parlox does not run here (install the packages the README names)" \
      "$("$prefix/parlox" desktop-entry 2>&1 >/dev/null)" whole
  fi

  local new content=$text$'\n'
  [ -z "$made" ] || content+=$made_key=$made$'\n'
  make_dir "cannot make $share/applications" "$share/applications"
  new_beside "$entry"
  on_undo rm -f -- "$new"
  try "cannot write the launcher entry $entry" write_file "$new" "$content"
  try "cannot write the launcher entry $entry" chmod 0644 "$new"
  put_file "cannot write the launcher entry $entry" "$new" "$entry"

  local icon target
  while IFS= read -r -d '' icon; do
    target=$icons/${icon#./}
    make_dir "cannot make ${target%/*}" "${target%/*}"
    new_beside "$target"
    on_undo rm -f -- "$new"
    try "cannot copy the icon $target" install -m 0644 -- "$prefix/icons/hicolor/$icon" "$new"
    put_file "cannot copy the icon $target" "$new" "$target"
  done < <(cd "$prefix/icons/hicolor" && find . -type f -print0)

  local -a notes=()
  if [ "$for_all" = 0 ]; then
    if command -v xdg-mime >/dev/null; then
      local list=$config_home/mimeapps.list step
      step="cannot make Parlox the handler of parlox:// links in $list"
      make_dir "cannot make $config_home" "$config_home"
      # xdg-mime rewrites the list through "mimeapps.list.new"; the list as it
      # was is kept in a copy beside it, put back when the run stops.
      on_undo rm -f -- "$list.new"
      if [ -e "$list" ]; then
        local before=$config_home/.parlox-aside-$$-mimeapps.list
        on_undo rm -f -- "$before"
        aside_paths+=("$before")
        try "$step" cp -p -- "$list" "$before"
        on_undo mv -fT -- "$before" "$list"
      else
        on_undo rm -f -- "$list"
      fi
      try "$step" register_scheme "$list"
    else
      notes+=("xdg-mime (xdg-utils) is missing: parlox:// links are not registered")
    fi
  fi

  # The command "parlox" on the PATH: a link to the program, made or moved to
  # this installation unless something else has that name.
  local link=$bin_dir/parlox command=$program
  if { [ -e "$link" ] || [ -L "$link" ]; } && ! is_our_link "$link"; then
    notes+=("$link exists and is not Parlox's: left as it is")
  else
    make_dir "cannot make $bin_dir" "$bin_dir"
    new_beside "$link"
    on_undo rm -f -- "$new"
    try "cannot link the command $link" ln -s -- "$program" "$new"
    put_file "cannot link the command $link" "$new" "$link"
    command=parlox
    if [ "$for_all" = 0 ]; then
      case ":$PATH:" in *":$bin_dir:"*) ;; *)
        notes+=("$bin_dir is not on this shell's PATH yet: log in again (Debian's ~/.profile adds it when it exists)")
        ;;
      esac
    fi
  fi

  local stuck note
  finish_run
  refresh_caches
  for note in "${notes[@]}"; do say "$note"; done
  say "installed $program; start Parlox from your applications menu or run $command"
  if [ "$was_running" = 1 ]; then
    say "Parlox is running: it stays the program installed before until you quit it and start it again"
  fi
  [ -z "$stuck" ] || die "what the install replaced is not all deleted: $stuck; delete $parent/.parlox-install-* by hand"
}

if [ "$mode" = uninstall ]; then uninstall; else install_tree; fi

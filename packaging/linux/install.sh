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
#
# One run at a time, and none lost: a run works in its state directory,
# ~/.parlox-installer (for every user, /usr/local/share/parlox-installer),
# which it holds locked (flock) from before its first change to its end. A
# second run, of either command, waits there for the lock up to
# $PARLOX_INSTALL_WAIT seconds (10 unless set), then says that another install
# or uninstall is running and changes nothing (the program's update, which
# swaps in a new tree, takes that lock as well). Before its first change a run
# writes there what it is doing, each step before it is taken (its journal,
# flushed to the disk), so that a run killed outright (kill -9, a power cut) is
# taken back, or finished when its last step was done, by the next run of
# either command before that one's own work. A journal that records no change
# (a run stopped, or killed, after it began the journal and before its first
# change) is no run cut short: it goes as the run ends, or at the next run,
# which says nothing of it. The state directory goes at the end of each run, a
# run stopped while it takes the lock or before its first change included. Runs
# started at one instant meet in making that directory and its lock, and each
# waits its turn all the same. A link in place of the directory, its lock or
# its journal is refused, and nothing is written through a link there. A lock
# that the run cannot use (one it may not open, or anything but a regular
# file: a FIFO, a folder, a device) stops it at once with the system's reason,
# or with "is not a regular file", and changes nothing: it is never opened
# otherwise than as a file, so no open waits there. What
# a run sets aside or writes beside its place bears a name ending in "~",
# which desktop tools do not read as a launcher entry, a log-in start or an
# icon.

# A signal that comes before the run can act on it is noted (the first thing it does).
trap 'early_signal=1' INT TERM HUP
set -euo pipefail

# The run's own lines go to its standard output and (descriptor 3) its standard
# error as given; the shell's standard error goes nowhere, so that bash's report
# of a command a signal ended ("Hangup", "Terminated") never precedes them.
if [ -e /dev/fd/2 ]; then exec 3>&2; else exec 3>/dev/null; fi
exec 2>/dev/null
# A pipe of the run's own (descriptor 4, both its ends), which holds what a
# command complains while what it prints is read.
exec 4<> <(:)

# Writes one line to descriptor $1. A line that cannot be written (a closed
# terminal or pipe) changes neither what the run does nor its exit status.
tell() {
  trap '' PIPE
  printf 'parlox install: %s\n' "$2" >&"$1" || true
  trap - PIPE
}
say() { tell 1 "$*"; }
die() {
  tell 3 "$*"
  phase=said
  release
  exit 1
}
usage="usage: install.sh [PREFIX] | install.sh --uninstall [PREFIX]"

taking=0       # 1 once this run takes the lock on its state directory
lock_open=0    # 1 while descriptor 9 is open on a lock file there
holding=0      # 1 while this run holds the lock
lock_waiter="" # the flock waiting for that lock
# Ends the hold on the state directory: unless a journal stays there for the
# next run, the directory goes. A run stopped while it took the lock may hold
# it already (its flock got it): it ends that hold the same way. Else the lock
# is another run's, and the directory goes only when empty: one that a run has
# just made is made again by that run, which takes a lock file that went as a
# lock that was never its own.
release() {
  if [ -n "$lock_waiter" ]; then
    kill "$lock_waiter" 2>/dev/null || true
    lock_waiter=""
  fi
  [ "$taking" = 1 ] || return 0
  local name
  if [ "$holding" = 0 ] && [ "$lock_open" = 1 ] && flock -n 9 && is_the_lock; then holding=1; fi
  if [ "$holding" = 1 ]; then
    # A journal of this run's own that records no change leaves nothing to take back.
    if [ -f "$journal" ] && [ ! -L "$journal" ] && [ -O "$journal" ] && ! journal_records_change; then
      end_journal
    fi
    if [ ! -e "$journal" ] && [ ! -L "$journal" ]; then
      # (earlier releases of this script kept a step's output in "out" and "err")
      rm -f -- "$lock" || true
      for name in out err; do
        [ -L "$state_dir/$name" ] || rm -f -- "$state_dir/$name" || true
      done
      rmdir -- "$state_dir" 2>/dev/null || true
    fi
  else
    rmdir -- "$state_dir" 2>/dev/null || true
  fi
  holding=0
  taking=0
  if [ "$lock_open" = 1 ]; then
    lock_open=0
    exec 9>&-
  fi
}


mode=install
unchanged="nothing changed"
if [ "${1:-}" = --uninstall ]; then
  mode=uninstall
  unchanged="nothing removed"
  shift
fi

# Signals and the run's end are taken here alone. Before the first change a
# signal stops the run at once; while its steps run, it is noted and the run
# stops at the start of the next step or at the end of the steps, so no step is
# parted from its record; once the run takes its steps back, or keeps them all,
# or sees to a run cut short before, signals are ignored (by the commands it
# runs as well), so that it ends what it has begun and says what it did. A run
# that ends otherwise than by its own last line (a command that failed
# unexpectedly, or one a signal ended) says what became of it as well.
phase=checking # checking: nothing changed yet; recovering: an earlier run is seen to;
#                changing: the steps run; settled: taken back or kept; said: ended
interrupted=""
on_signal() {
  interrupted=1
  if [ "$phase" = checking ]; then die "stopped: interrupted; $unchanged"; fi
}
on_exit() {
  if [ "$1" != 0 ]; then
    case $phase in
      checking | recovering)
        if [ -n "$interrupted" ] || [ "$1" -gt 128 ]; then die "stopped: interrupted; $unchanged"; fi
        die "stopped by an unexpected failure: exit status $1; $unchanged"
        ;;
      changing) fail "stopped by an unexpected failure" "exit status $1" ;;
    esac
  fi
  release
}
trap on_signal INT TERM HUP
trap 'on_exit $?' EXIT
[ -z "${early_signal:-}" ] || on_signal

case "${1:-}" in -*) die "$usage" ;; esac
[ $# -le 1 ] || die "$usage"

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
reached=$(realpath -m -- "$spelled") || die "$given cannot be followed to a directory (a loop of links?)"
if [ "$reached" != "$(realpath -m -- "$prefix")" ]; then
  die "$given leads through a link to $reached, not to $prefix: name the directory itself; $unchanged"
fi
case $prefix in / | "$home" | "$data_home" | /usr | /usr/local | /opt) die "$prefix cannot be the program's own directory" ;; esac
parent=${prefix%/*}
[ -n "$parent" ] || parent=/

if [ "$(id -u)" = 0 ] && [ "${prefix#"$home"/}" = "$prefix" ]; then
  share=/usr/local/share
  bin_dir=/usr/local/bin
  state_dir=$share/parlox-installer
  for_all=1
  # What is made for every user is readable by every user, whatever root's umask.
  umask 022
else
  share=$data_home
  bin_dir=$home/.local/bin
  state_dir=$home/.parlox-installer
  for_all=0
fi
case $state_dir/ in "$prefix"/*) die "$prefix cannot be the program's own directory: it holds $state_dir" ;; esac
entry=$share/applications/parlox.desktop
icons=$share/icons/hicolor
made_key=X-Parlox-Made-Directories
scheme_line='x-scheme-handler/parlox=parlox.desktop;\{0,1\}'
lock=$state_dir/lock
journal=$state_dir/journal
lock_wait=${PARLOX_INSTALL_WAIT:-10}
case $lock_wait in '' | *[!0-9]*) lock_wait=10 ;; esac

# The release this script belongs to, found before leaving the directory it
# was started from: nothing below depends on that directory, which the
# uninstall of "." removes.
case $0 in */*) here=${0%/*} ;; *) here=. ;; esac
src=$(cd -P -- "${here:-/}" && pwd -P) || src=""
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
  local line list="" item
  while IFS= read -r line || [ -n "$line" ]; do
    case $line in "$made_key="*)
      list=${line#"$made_key="}
      break
      ;;
    esac
  done <"$entry"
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
  done < <(find /proc -mindepth 2 -maxdepth 2 -name exe -type l -printf '%l\n')
  return 1
}

# Icon and launcher caches, refreshed only where the desktop keeps them.
refresh_caches() {
  if [ -f "$icons/icon-theme.cache" ] && command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q -f -t "$icons" 9>&- || true
  fi
  if command -v update-desktop-database >/dev/null && [ -d "$share/applications" ]; then
    update-desktop-database -q "$share/applications" 9>&- || true
  fi
}

# Sets $reason to the system's reason in the first line of a command's
# complaint $1 (its last part: "Permission denied"); with "whole", to that line
# less the command's name, which names the file the reason concerns.
reason_of() {
  local text=${1%%$'\n'*}
  if [ "${2:-}" = whole ]; then
    if [[ $text =~ ^[a-z][a-z-]*:\  ]]; then text=${text#*: }; fi
  else
    text=${text##*: }
  fi
  reason=${text:-it failed}
}

# Sets $sorted to the words $@ in byte order, each once.
sort_unique() {
  local word i LC_ALL=C
  sorted=()
  for word; do
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      [[ ${sorted[i - 1]} > $word ]] || break
    done
    if ((i > 0)) && [ "${sorted[i - 1]}" = "$word" ]; then continue; fi
    sorted=("${sorted[@]:0:i}" "$word" "${sorted[@]:i}")
  done
}

# Runs the command $@ (a program, or a function of this script) in the
# place of a substitution's shell: a program takes its place, so that no
# shell waits there for it while a signal may come.
in_place() {
  if declare -F -- "$1" >/dev/null; then
    "$@"
    exit
  fi
  exec "$@"
}

# Sets $complaint to what is in the run's pipe: what a command complained
# there (a line or two).
piped_complaint() {
  printf '\0' >&4
  IFS= read -r -d '' -u 4 complaint || true
}

# What the command $@ complains on its standard error, for a substitution.
complaint_of() {
  exec 2>&1 >/dev/null 4>&- 9>&-
  in_place "$@"
}

# Whether the file system that holds $1 is mounted read-only.
on_read_only() {
  local options
  options=$(findmnt -n -o OPTIONS -T "$1") || return 1
  [[ ,$options, == *,ro,* ]]
}

# ---- The lock ----

# Every run makes the state directory when it is missing, and a run that ends
# removes it: between any two looks at it another run may have made it or
# removed it. Each step below that finds it gone or made meanwhile looks again.

# Makes the state directory (in a directory that is always there) unless it is
# there. Fails when it is gone again at once (a run that ended removed it).
make_state_dir() {
  local complaint
  if [ ! -e "$state_dir" ] && [ ! -L "$state_dir" ]; then
    # Made by another run first: its "File exists" (asked in the C locale) is no failure.
    complaint=$(LC_ALL=C complaint_of mkdir -m 0700 -- "$state_dir") && return 0
    if [ "${complaint##*: }" != "File exists" ]; then
      reason_of "$complaint"
      die "cannot make $state_dir: $reason; $unchanged"
    fi
  fi
  is_state_dir && return 0
  # Gone since, or made again since it was looked at: looked at once more.
  [ -e "$state_dir" ] || [ -L "$state_dir" ] || return 1
  is_state_dir && return 0
  taking=0
  die "$state_dir is not a directory of this user's: remove it; $unchanged"
}
is_state_dir() { [ ! -L "$state_dir" ] && [ -d "$state_dir" ] && [ -O "$state_dir" ]; }

# Whether descriptor 9 is open on the file named "lock" (no link).
is_the_lock() { [ /dev/fd/9 -ef "$lock" ] && [ ! -L "$lock" ]; }

# Says that the run cut short before this one (its journal is there) can be
# neither taken back nor finished while the state directory is on a
# read-only file system.
refuse_cut_short() {
  local what how="taken back"
  read_journal
  journal_run
  [ "$j_kept" = 0 ] || how=finished
  die "$what was cut short before it ended, and cannot be $how: $state_dir is on a read-only file system; $unchanged"
}

# Stops the run when something else than a regular file is at the lock's
# name: a FIFO's or a device's open may wait, or act, and a folder locks
# nothing that another run takes. Looked at without opening it, each kind in
# one look: a lock that a run which ended removes between two looks is none
# of them (where "there, and not a file" would take it for one).
refuse_odd_lock() {
  if [ -L "$lock" ]; then die "$lock is not a file of this user's: remove it; $unchanged"; fi
  if [ -d "$lock" ] || [ -p "$lock" ] || [ -c "$lock" ] || [ -b "$lock" ] || [ -S "$lock" ]; then
    die "$lock is not a regular file: remove it; $unchanged"
  fi
}

# Opens the lock file on descriptor 9: makes it (O_EXCL, which follows no
# link) or opens the one there to read, which is all flock needs, once it is
# seen to be a regular file. Fails when the state directory or the lock went
# meanwhile (a run that ended removed them, and another may have made them
# again since: the caller looks again); stops the run when the lock there
# cannot be opened.
open_lock() {
  local complaint
  refuse_odd_lock
  set -C
  if { exec 9>"$lock"; } 2>/dev/null; then
    set +C
    return 0
  fi
  set +C
  refuse_odd_lock
  if { exec 9<"$lock"; } 2>/dev/null; then return 0; fi
  # Neither made nor opened. Why is asked again in the C locale: a lock or a
  # directory that is not there (any more) is looked for again, whatever is
  # there by now; anything else is the lock's own reason.
  complaint=$(
    LC_ALL=C
    set -C
    exec 2>&1 4>&- 9>&-
    exec 9>"$lock"
  ) && return 1
  # (Bash says the first when it sees the file there, the system the second when it was made meanwhile.)
  if [ "${complaint##*: }" = "cannot overwrite existing file" ] || [ "${complaint##*: }" = "File exists" ]; then
    refuse_odd_lock
    complaint=$(
      LC_ALL=C
      exec 2>&1 4>&- 9>&-
      exec 9<"$lock"
    ) && return 1
  fi
  [ "${complaint##*: }" != "No such file or directory" ] || return 1
  if [ ! -d "$state_dir" ] || [ -L "$state_dir" ]; then return 1; fi
  if on_read_only "$state_dir"; then
    if [ -f "$journal" ] && [ ! -L "$journal" ]; then refuse_cut_short; fi
    die "cannot open $lock (it is on a read-only file system); $unchanged"
  fi
  reason_of "$complaint"
  die "cannot open $lock: $reason; $unchanged"
}

# Takes the lock, waiting up to $lock_wait seconds for a run that holds it. A
# run that ends removes the lock file while it still holds it: a run that was
# waiting on that file then finds it is no longer the one named "lock", and
# takes the new one.
take_lock() {
  local deadline=$((SECONDS + lock_wait)) left status
  taking=1
  while :; do
    # (Looking again is bounded by the wait as well.)
    ((SECONDS <= deadline)) || die "another install or uninstall of Parlox is running: run this again once it has ended; $unchanged"
    make_state_dir || continue
    open_lock || continue
    lock_open=1
    # (A FIFO or a folder put there since the look is not locked either.)
    if [ ! -f /dev/fd/9 ]; then
      lock_open=0
      exec 9>&-
      die "$lock is not a regular file: remove it; $unchanged"
    fi
    left=$((deadline - SECONDS))
    ((left > 0)) || left=0
    # In the background, so that a signal is taken at once.
    flock -E 75 -w "$left" 9 &
    lock_waiter=$!
    status=0
    wait "$lock_waiter" || status=$?
    lock_waiter=""
    if [ "$status" != 0 ]; then
      lock_open=0
      exec 9>&-
      [ "$status" = 75 ] || die "cannot lock $lock (flock exit status $status); $unchanged"
      die "another install or uninstall of Parlox is running: run this again once it has ended; $unchanged"
    fi
    if is_the_lock; then break; fi
    lock_open=0
    exec 9>&-
  done
  holding=1
}

# ---- One run, all or nothing ----

# Each step records in the journal how to take itself back before it runs,
# and that record acts only on what the step did: what the step sets aside is
# moved back when its place is free, what it moves into place goes back only
# while it is the very file it moved there, what it writes goes by the name it
# writes it under, and a directory it makes goes only when empty. So a step
# that was stopped halfway, or never ran, is taken back as well as one that ran
# whole, and taking back never deletes what was there before the run (nor what
# was put in its place since). A record is flushed to the disk before the
# change it covers.

unsynced=""

# What the commands of the run complain is kept in the shell (a command
# substitution, or the run's pipe), never in a file: a full disk loses no reason.

# Stops the run when the journal could not be written (the complaint $1 says why).
journal_failed() { fail "cannot keep the record of this run in $journal" "$1"; }

# Adds a record (its fields) to the journal.
record() {
  local complaint
  printf '%s\0' "$@" '' 2>&4 >>"$journal" || {
    piped_complaint
    journal_failed "$complaint"
  }
  unsynced=1
}

# Records the command that takes back the step about to be taken.
on_undo() { record undo "$@"; }

# Flushes the records to the disk.
sync_journal() {
  [ -n "$unsynced" ] || return 0
  local complaint
  complaint=$(complaint_of sync -d -- "$journal") || journal_failed "$complaint"
  unsynced=""
}

# Starts the journal, a file made afresh (O_EXCL, which follows no link): the
# first change follows.
begin() {
  local dir complaint
  complaint=$(
    set -C
    exec 2>&1
    : >"$journal"
  ) || {
    reason_of "$complaint"
    die "cannot keep the record of this run in $journal: $reason; $unchanged"
  }
  phase=changing
  record run "$mode" "$prefix" "$$"
  for dir; do record made "$dir"; done
  sync -- "$state_dir" 2>/dev/null || true
  sync_journal
}

# Reads the journal: the run it records ($j_mode, $j_prefix), whether
# all its steps were done ($j_kept), its records to take them back ($j_undo,
# each quoted for eval), what it set aside ($j_aside) and the directories its
# end removes when empty ($j_made). A record cut off by the end of the file
# was never acted on.
read_journal() {
  j_mode="" j_prefix="" j_kept=0 j_undo=() j_aside=() j_made=()
  local field quoted
  local -a rec=()
  [ -f "$journal" ] || return 0
  while IFS= read -r -d '' field; do
    if [ -n "$field" ]; then
      rec+=("$field")
      continue
    fi
    ((${#rec[@]})) || continue
    case ${rec[0]}:${#rec[@]} in
      run:4) j_mode=${rec[1]} j_prefix=${rec[2]} ;;
      undo:*)
        printf -v quoted '%q ' "${rec[@]:1}"
        j_undo+=("$quoted")
        ;;
      aside:2) j_aside+=("${rec[1]}") ;;
      made:2) j_made+=("${rec[1]}") ;;
      kept:1) j_kept=1 ;;
    esac
    rec=()
  done <"$journal" || true
}

end_journal() { rm -f -- "$journal" || true; }

# Whether the journal records a change. Each step is recorded (how to take it
# back) before it is taken: a journal with no such record, nor the record
# that all steps were kept, is of a run that stopped before its first change.
journal_records_change() (
  read_journal
  ((${#j_undo[@]} > 0 || j_kept == 1))
)

# The commands that take back a step. Each does nothing when there is nothing
# to do, and none is stopped by a signal (taking back runs with signals ignored).

# Puts what was set aside at $1 back in its place $2 when that is free; when
# something else took the place since (and nothing failed so far), what was set
# aside goes.
restore() {
  { [ -e "$1" ] || [ -L "$1" ]; } || return 0
  if [ ! -e "$2" ] && [ ! -L "$2" ]; then
    mv -fT -- "$1" "$2"
  elif [ -z "$stuck" ]; then
    rm -rf -- "$1"
  fi
}

# Moves $1 back to $2 (where the step wrote it) while $1 is the very file the
# step moved there (device and inode $3) and $2 is free.
move_back() {
  { [ -e "$1" ] || [ -L "$1" ]; } && [ ! -e "$2" ] && [ ! -L "$2" ] || return 0
  [ "$(stat -c %d:%i -- "$1")" = "$3" ] || return 0
  mv -fT -- "$1" "$2"
}
remove() { rm -rf -- "$1"; }
remove_empty_dir() { rmdir -- "$1" 2>/dev/null || true; }

# Takes back every step of the journal read, last first. Sets $stuck to the
# first complaint of a command that could not (empty when all went back).
take_back() {
  local i complaint
  stuck=""
  for ((i = ${#j_undo[@]} - 1; i >= 0; i--)); do
    eval "set -- ${j_undo[i]}"
    case ${1:-} in restore | move_back | remove | remove_empty_dir) ;; *) continue ;; esac
    if ! complaint=$(complaint_of "$@") && [ -z "$stuck" ]; then
      reason_of "$complaint" whole
      stuck=$reason
    fi
  done
}

# Keeps every step of the journal read, all of which were done: what they set
# aside goes, then the directories an uninstall leaves empty of what the
# installs made, deepest first (the launcher cache the install's refresh wrote
# goes with its directory); the caches are refreshed, and the journal ends.
# Sets $stuck to the first complaint of a removal of what was set aside that
# failed (empty when all went).
keep_steps() {
  local dir complaint
  stuck=""
  if ((${#j_aside[@]})) && ! complaint=$(complaint_of rm -rf -- "${j_aside[@]}"); then
    reason_of "$complaint" whole
    stuck=$reason
  fi
  if ((${#j_made[@]})); then
    while IFS= read -r -d '' dir; do
      if [ ! -d "$dir" ] || [ -L "$dir" ]; then continue; fi
      if [ "${dir##*/}" = applications ] && [ "$(ls -A -- "$dir")" = mimeinfo.cache ]; then
        rm -f -- "$dir/mimeinfo.cache"
      fi
      remove_empty_dir "$dir"
    done < <(printf '%s\0' "${j_made[@]}" | sort -rz)
  fi
  refresh_caches
  end_journal
}

# From here on the run is not stopped: it takes its steps back or keeps them all.
settle() {
  phase=settled
  trap '' INT TERM HUP
}

# Stops the run at the failed step $1 (the complaint $2): takes back every step
# taken, last first, and says in one line what failed and why (that it was
# stopped, when a signal has come). When something cannot be taken back, the
# journal stays, and the next run takes it back.
fail() {
  local step=$1 why
  settle
  reason_of "$2" "${3:-}"
  why=$reason
  if [ -n "$interrupted" ]; then
    step=stopped
    why=interrupted
  fi
  read_journal
  take_back
  if [ -n "$stuck" ]; then
    die "$step: $why; taking back the steps before it failed as well: $stuck; the next run of install.sh takes them back"
  fi
  end_journal
  die "$step: $why; $unchanged"
}

# The run stops here, taking back its steps, when a signal has come.
take_signal() { [ -z "$interrupted" ] || fail stopped interrupted; }

# try [--names-file] [--output] STEP COMMAND [ARG...]: runs one step's
# command, unless a signal has come, once its records are on the disk. A
# failure stops the run with the system's reason, or, with --names-file (a
# step over many files), with the complaint less the command's name, which
# names the file. With --output, what the command prints (a few lines) is in
# $output, and what it complains waits meanwhile in the run's pipe. The
# command runs as this shell's own child (without the lock's descriptor), and
# a signal is acted on once it has ended.
try() {
  local how="" keep="" step complaint status=0
  while :; do
    case $1 in
      --names-file) how=whole ;;
      --output) keep=1 ;;
      *) break ;;
    esac
    shift
  done
  step=$1
  shift
  take_signal
  sync_journal
  if [ -z "$keep" ]; then
    complaint=$(complaint_of "$@") && return 0
  else
    output=$(
      exec 2>&4 4>&- 9>&-
      in_place "$@"
    ) || status=$?
    piped_complaint
    [ "$status" != 0 ] || return 0
  fi
  fail "$step" "$complaint" "$how"
}

# Every step has succeeded (unless a signal has come): the journal says so,
# and the steps are kept. Sets $stuck as keep_steps does.
finish_run() {
  take_signal
  settle
  record kept
  sync_journal
  read_journal
  keep_steps
}

# Makes the directories named after each step (step $1, directory $2, step
# $3, directory $4, ...) and those above them that are missing.
make_dirs() {
  local up i
  local -a steps=() missing=() chain=()
  local -A planned=()
  while (($#)); do
    chain=()
    up=$2
    while [ -n "$up" ] && [ -z "${planned[$up]:-}" ] && [ ! -e "$up" ] && [ ! -L "$up" ]; do
      chain+=("$up")
      planned[$up]=1
      up=${up%/*}
    done
    for ((i = ${#chain[@]} - 1; i >= 0; i--)); do
      steps+=("$1")
      missing+=("${chain[i]}")
    done
    shift 2
  done
  for i in "${!missing[@]}"; do on_undo remove_empty_dir "${missing[i]}"; done
  for i in "${!missing[@]}"; do try "${steps[i]}" mkdir -- "${missing[i]}"; done
}
make_dir() { make_dirs "$1" "$2"; }

# Sets $aside to the name beside $1 that it is set aside under.
aside_of() { aside=${1%/*}/.parlox-aside-$$-${1##*/}~; }

# Records that $1 is set aside under $2 (by default the name aside_of gives),
# to which $aside is set: it comes back when a later step fails and goes when
# the run succeeds.
note_aside() {
  aside=${2:-}
  [ -n "$aside" ] || aside_of "$1"
  on_undo restore "$aside" "$1"
  record aside "$aside"
}

# Sets the file, link or directory $2 aside (step $1), renamed beside itself
# (as $3, when given).
set_aside() {
  local aside
  note_aside "$2" "${3:-}"
  try "$1" mv -fT -- "$2" "$aside"
}

# Sets $identity to the device and inode of $2 (step $1).
identity_of() {
  local output
  try --output "$1" stat -c %d:%i -- "$2"
  identity=$output
}

# Puts new files, each written beside its place, in place, setting aside what
# was there: for each, the step, the new file and its place ($1 $2 $3, $4 $5
# $6, ...). Their records are written, and flushed, all before the first rename.
put_files() {
  local i aside
  local output
  local -a steps=() news=() paths=() ids=() asides=()
  while (($#)); do
    steps+=("$1")
    news+=("$2")
    paths+=("$3")
    shift 3
  done
  try --output "${steps[0]}" stat -c %d:%i -- "${news[@]}"
  mapfile -t ids <<<"$output"
  for i in "${!news[@]}"; do
    aside=""
    if [ -e "${paths[i]}" ] || [ -L "${paths[i]}" ]; then note_aside "${paths[i]}"; fi
    asides+=("$aside")
    on_undo move_back "${paths[i]}" "${news[i]}" "${ids[i]:-}"
  done
  for i in "${!news[@]}"; do
    [ -z "${asides[i]}" ] || try "${steps[i]}" mv -fT -- "${paths[i]}" "${asides[i]}"
    try "${steps[i]}" mv -fT -- "${news[i]}" "${paths[i]}"
  done
}
put_file() { put_files "$1" "$2" "$3"; }

# Sets $new to a name beside $1 for its new version while it is written.
new_beside() { new=${1%/*}/.parlox-new-$$-${1##*/}~; }

write_file() { printf '%s' "$2" >"$1"; }

# Stops before any change when the tree $2 could not be deleted whole: a
# directory in it that this user cannot empty.
check_removable() {
  local step=$1 blocked
  blocked=$(find "$2" -type d \( ! -readable -o ! -writable -o ! -executable \) -print -quit) ||
    blocked=$2
  [ -n "$blocked" ] || return 0
  if on_read_only "$blocked"; then die "$step: $blocked cannot be emptied (it is on a read-only file system); $unchanged"; fi
  die "$step: $blocked cannot be emptied (no write permission there); $unchanged"
}

# Directories 0755, programs 0755, other files 0644.
open_modes() {
  find "$1" -type d -exec chmod 0755 {} + &&
    find "$1" -type f -perm /111 -exec chmod 0755 {} + &&
    find "$1" -type f ! -perm /111 -exec chmod 0644 {} +
}

without_scheme() { grep -vx -- "$scheme_line" "$1" >"$2" || [ $? -eq 1 ]; }

# Makes Parlox the handler of parlox:// links in the list of the configuration
# directory $1. xdg-mime ends well even when it could not write the list: the list tells.
register_scheme() {
  local complaint
  complaint=$(XDG_CONFIG_HOME=$1 complaint_of xdg-mime default parlox.desktop x-scheme-handler/parlox) || true
  grep -qx -- "$scheme_line" "$1/mimeapps.list" 2>/dev/null && return 0
  printf '%s\n' "${complaint:-xdg-mime did not write it}" >&2
  return 1
}

# ---- A run cut short ----

recovered=""  # what became of a run cut short before: taken back, or finished

# Sets $what to the run that the journal read records.
journal_run() {
  what="an install or uninstall"
  case $j_mode in
    install) what="an install into $j_prefix" ;;
    uninstall) what="an uninstall of $j_prefix" ;;
  esac
}

# Sees to a run that was cut short before this one (its journal is there):
# takes back its steps, or, when all were done, finishes it; and says so.
recover() {
  [ -e "$journal" ] || [ -L "$journal" ] || return 0
  if [ -L "$journal" ] || [ ! -f "$journal" ] || [ ! -O "$journal" ]; then
    die "$journal is not a record of this user's: remove it; $unchanged"
  fi
  # Left by a run stopped before its first change: nothing to take back.
  if [ -r "$journal" ] && ! journal_records_change; then
    local complaint
    complaint=$(complaint_of rm -f -- "$journal") && return 0
    reason_of "$complaint"
    die "cannot remove $journal, which records no change: $reason; $unchanged"
  fi
  if on_read_only "$state_dir"; then refuse_cut_short; fi
  phase=recovering
  trap '' INT TERM HUP
  local what
  read_journal
  journal_run
  if [ "$j_kept" = 1 ]; then
    keep_steps
    recovered=finished
    say "$what was cut short before it ended: it is finished now"
    [ -z "$stuck" ] || say "what it set aside is not all deleted: $stuck; delete it by hand"
  else
    take_back
    [ -z "$stuck" ] || die "$what was cut short before it ended, and cannot be taken back: $stuck; $unchanged"
    end_journal
    recovered=taken
    say "$what was cut short before it ended: it is taken back"
  fi
  phase=checking
  trap on_signal INT TERM HUP
}

# ---- Uninstall ----

# The last line of an uninstall of $prefix that removed it.
said_removed() {
  if [ "$for_all" = 1 ]; then
    say "removed $prefix; each user keeps their meetings and settings in ~/.parlox and their log-in start entry, which no longer starts anything, and directories that other programs share (~/.local/bin, ~/.local/share/applications, …) stay"
  else
    say "removed $prefix; your meetings and settings stay in ${PARLOX_HOME:-$home/.parlox}"
  fi
}

uninstall() {
  if [ -L "$prefix" ]; then
    die "$prefix is a link: uninstall the directory it leads to ($(readlink -m -- "$prefix")); nothing removed"
  fi
  if [ ! -e "$prefix" ]; then
    # An uninstall of it that was cut short, finished just now.
    if [ "$recovered" = finished ] && [ "$j_mode" = uninstall ] && [ "$j_prefix" = "$prefix" ]; then
      release
      said_removed
      exit 0
    fi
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
  local link=$bin_dir/parlox command_goes=0 was_running=0 icon dir
  local -a icon_files=() made_dirs=()
  if ! { [ -f "$autostart" ] && grep -qxF -- "Exec=$(exec_program "$program") --autostart" "$autostart"; }; then
    autostart=""
  fi
  if entry_starts "$program"; then
    entry_goes=1
    made=$(made_directories)
    if [ -d "$prefix/icons/hicolor" ]; then
      while IFS= read -r -d '' icon; do
        icon=$icons/$icon
        if [ -e "$icon" ] || [ -L "$icon" ]; then icon_files+=("$icon"); fi
      done < <(find "$prefix/icons/hicolor" -name 'parlox.*' -type f -printf '%P\0')
    fi
  fi
  while IFS= read -r dir; do
    [ -z "$dir" ] || made_dirs+=("$share/$dir")
  done <<<"$made"
  if [ "$for_all" = 1 ] || [ "$entry_goes" = 0 ] || ! grep -qx -- "$scheme_line" "$list" 2>/dev/null; then list=""; fi
  if is_our_link "$link"; then
    case $(readlink -m -- "$link") in "$real"/*) command_goes=1 ;; esac
  fi
  if program_runs "$real"; then was_running=1; fi
  check_removable "cannot remove $prefix" "$prefix"
  # The program is renamed aside whole, to a name no file has.
  local trash
  trash=$(mktemp -u "$parent/.parlox-uninstall-XXXXXX")

  begin "${made_dirs[@]}"
  set_aside "cannot remove $prefix" "$prefix" "$trash"
  [ -z "$autostart" ] || set_aside "cannot remove the log-in start $autostart" "$autostart"
  if [ "$entry_goes" = 1 ]; then
    set_aside "cannot remove the launcher entry $entry" "$entry"
    for icon in "${icon_files[@]}"; do set_aside "cannot remove the icon $icon" "$icon"; done
  fi
  if [ -n "$list" ]; then
    local step="cannot remove the parlox:// association from $list" new
    new_beside "$list"
    on_undo remove "$new"
    try "$step" cp -p -- "$list" "$new"
    try "$step" without_scheme "$list" "$new"
    put_file "$step" "$new" "$list"
  fi
  [ "$command_goes" = 0 ] || set_aside "cannot remove the command $link" "$link"

  local stuck
  finish_run
  release
  [ -z "$stuck" ] || die "removed $prefix, but what it set aside is not all deleted: $stuck; delete $parent/.parlox-uninstall-* by hand"
  if [ "$was_running" = 1 ]; then
    say "Parlox is running: it goes on until you quit it"
  fi
  said_removed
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
    here_now=$(cd -P -- "$prefix" 2>&1 && pwd -P) || die "cannot replace $prefix: $(reason_of "$here_now" && printf '%s' "$reason"); $unchanged"
  fi
  if [ "$here_now" != "$src" ] && [ -n "$here_now" ]; then
    if program_runs "$here_now"; then was_running=1; fi
    [ -L "$prefix" ] || check_removable "cannot replace $prefix" "$prefix"
  fi
  # The directories this install makes for the entry and icons, with those the
  # entry it replaces names (made by an earlier install).
  local made="" dir
  local -a dirs=()
  while IFS= read -r dir; do [ -z "$dir" ] || dirs+=("$dir"); done <<<"$(made_directories)"
  for dir in applications icons icons/hicolor; do [ -e "$share/$dir" ] || dirs+=("$dir"); done
  while IFS= read -r -d '' dir; do
    [ -e "$share/icons/hicolor/$dir" ] || dirs+=("icons/hicolor/$dir")
  done < <(find "$src/icons/hicolor" -mindepth 1 -type d -printf '%P\0')
  sort_unique "${dirs[@]}"
  for dir in "${sorted[@]}"; do made+=$dir";"; done
  # The icons, the program once installed (the directory it is in, as the
  # system names it), and the command's fate: all worked out before the first change.
  local -a icon_list=() notes=()
  local icon program link=$bin_dir/parlox command_goes=1 stage=""
  while IFS= read -r -d '' icon; do icon_list+=("$icon"); done < <(find "$src/icons/hicolor" -type f -printf '%P\0')
  if [ "$here_now" = "$src" ]; then
    program=$src/parlox
  else
    program=$(realpath -m -- "$parent")/${prefix##*/}/parlox
  fi
  if { [ -e "$link" ] || [ -L "$link" ]; } && ! is_our_link "$link"; then command_goes=0; fi
  [ "$here_now" = "$src" ] || stage=$(mktemp -u "$parent/.parlox-install-XXXXXX")

  begin
  if [ -n "$stage" ]; then
    # The new tree is put together beside the old one, in a directory of its
    # own (the stage), and swapped in: the old one goes into the stage as
    # "old", the copy "parlox" out of it. Taking back moves them back; what is
    # deleted then is the copy alone, by its own name, and the stage when empty.
    local identity step="cannot copy the release to $prefix"
    make_dir "cannot make $parent" "$parent"
    on_undo remove_empty_dir "$stage"
    on_undo remove "$stage/parlox"
    record aside "$stage"
    try "$step" mkdir -m 0700 -- "$stage"
    try --names-file "$step" cp -R --preserve=mode -- "$src" "$stage/parlox"
    if [ "$for_all" = 1 ]; then
      try --names-file "cannot set the modes of the copy in $stage" open_modes "$stage/parlox"
    else
      try "cannot set the mode of $stage/parlox" chmod 0755 "$stage/parlox"
    fi
    identity_of "$step" "$stage/parlox"
    on_undo restore "$stage/old" "$prefix"
    on_undo move_back "$prefix" "$stage/parlox" "$identity"
    if [ -e "$prefix" ] || [ -L "$prefix" ]; then
      try "cannot move the installation in $prefix aside" mv -fT -- "$prefix" "$stage/old"
    fi
    try "cannot move the new tree to $prefix" mv -fT -- "$stage/parlox" "$prefix"
  fi
  local text output
  try --names-file --output "$prefix/parlox does not run here (install the packages the README names)" \
    "$prefix/parlox" desktop-entry
  text=$output
  while [[ $text == *$'\n' ]]; do text=${text%$'\n'}; done

  local new content=$text$'\n'
  [ -z "$made" ] || content+=$made_key=$made$'\n'
  make_dir "cannot make $share/applications" "$share/applications"
  new_beside "$entry"
  on_undo remove "$new"
  try "cannot write the launcher entry $entry" write_file "$new" "$content"
  try "cannot write the launcher entry $entry" chmod 0644 "$new"
  put_file "cannot write the launcher entry $entry" "$new" "$entry"

  # The icons: their directories, then each copied beside its place, then all swapped in.
  local target i
  local -a dirs=() swaps=()
  for icon in "${icon_list[@]}"; do
    target=$icons/$icon
    dirs+=("cannot make ${target%/*}" "${target%/*}")
  done
  ((${#dirs[@]} == 0)) || make_dirs "${dirs[@]}"
  for icon in "${icon_list[@]}"; do
    target=$icons/$icon
    new_beside "$target"
    on_undo remove "$new"
    swaps+=("cannot copy the icon $target" "$new" "$target")
  done
  for ((i = 0; i < ${#swaps[@]}; i += 3)); do
    try "${swaps[i]}" install -m 0644 -- "$prefix/icons/hicolor/${icon_list[i / 3]}" "${swaps[i + 1]}"
  done
  ((${#swaps[@]} == 0)) || put_files "${swaps[@]}"

  if [ "$for_all" = 0 ]; then
    if command -v xdg-mime >/dev/null; then
      # xdg-mime writes the list in a directory of the run's own beside it,
      # from a copy of it; the new list is then put in place as any file, and
      # that directory goes with what the run set aside.
      local list=$config_home/mimeapps.list step own
      step="cannot make Parlox the handler of parlox:// links in $list"
      own=$config_home/.parlox-new-$$-config~
      make_dir "cannot make $config_home" "$config_home"
      on_undo remove_empty_dir "$own"
      on_undo remove "$own/mimeapps.list"
      on_undo remove "$own/mimeapps.list.new"
      record aside "$own"
      try "$step" mkdir -m 0700 -- "$own"
      if [ -e "$list" ]; then try "$step" cp -p -- "$list" "$own/mimeapps.list"; fi
      try "$step" register_scheme "$own"
      put_file "$step" "$own/mimeapps.list" "$list"
    else
      notes+=("xdg-mime (xdg-utils) is missing: parlox:// links are not registered")
    fi
  fi

  # The command "parlox" on the PATH: a link to the program, made or moved to
  # this installation unless something else has that name.
  local command=$program
  if [ "$command_goes" = 0 ]; then
    notes+=("$link exists and is not Parlox's: left as it is")
  else
    make_dir "cannot make $bin_dir" "$bin_dir"
    new_beside "$link"
    on_undo remove "$new"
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
  release
  for note in "${notes[@]}"; do say "$note"; done
  say "installed $program; start Parlox from your applications menu or run $command"
  if [ "$was_running" = 1 ]; then
    say "Parlox is running: it stays the program installed before until you quit it and start it again"
  fi
  [ -z "$stuck" ] || die "what the install replaced is not all deleted: $stuck; delete $parent/.parlox-install-* by hand"
}

take_lock
recover
if [ "$mode" = uninstall ]; then uninstall; else install_tree; fi

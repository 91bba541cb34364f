# The Xvfb servers that start-xvfb started, so that press-keys and stop-xvfb
# act on those alone: one file per server, named by its pid, holding its display.
# A record counts only while that pid is still an Xvfb.
registry=/tmp/mivex-xvfb-$(id -u)

register_xvfb() {  # PID DISPLAY
  mkdir -p -m 700 "$registry"
  [[ -O $registry && ! -L $registry ]] || { echo "$registry is not ours" >&2; return 1; }
  echo "$2" >"$registry/$1"
}

unregister_xvfb() {  # PID
  rm -f "$registry/$1"
}

registered_display() {  # PID: prints its display, fails when it is none of ours
  [[ $1 =~ ^[0-9]+$ && -O $registry && -f $registry/$1 ]] || return 1
  [[ $(cat "/proc/$1/comm" 2>/dev/null) == Xvfb ]] || return 1
  cat "$registry/$1"
}

display_is_registered() {  # DISPLAY
  local record
  for record in "$registry"/*; do
    [[ -f $record ]] || continue
    [[ $(registered_display "${record##*/}") == "$1" ]] && return 0
  done
  return 1
}

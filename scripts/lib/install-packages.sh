# Installs the Debian packages listed in every debian-packages file of the tree,
# only those that are missing. Uses sudo when not root.
install_packages() {
  local wanted missing=()
  local lists=()
  for f in debian-packages native/*/debian-packages test-harness/debian-packages; do
    [ -f "$f" ] && lists+=("$f")
  done
  wanted=$(sed 's/#.*//' "${lists[@]}" | tr -s ' \t' '\n' | sed '/^$/d' | sort -u)
  for p in $wanted; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}"
}

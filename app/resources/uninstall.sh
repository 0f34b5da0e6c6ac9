#!/bin/sh
# The last step of "Uninstall Completely", run with administrator rights: removes what Norvale
# and its tunnel host keep outside a person's home folder. The application names the folders,
# one argument each; only the product's own are removed: an absolute path, without "." or ".."
# parts, ending in /var/lib/norvale (the system keychain and trust settings) or in
# /root/.local/share/NorvaleV2. Any other argument stops the script before anything is removed.
# A link in a folder's place is removed, never followed.
# Exit status: 0 when every folder is gone, 1 when one could not be removed, 64 for a refused
# argument.
set -u

refuse() {
  printf 'uninstall.sh: refused: %s\n' "$1" >&2
  exit 64
}

[ "$#" -gt 0 ] || refuse "no folder named"
for folder in "$@"; do
  case "$folder" in
    /*) ;;
    *) refuse "$folder is not an absolute path" ;;
  esac
  case "$folder/" in
    */./* | */../* | *//*) refuse "$folder is not a plain path" ;;
  esac
  case "$folder" in
    */var/lib/norvale | */root/.local/share/NorvaleV2) ;;
    *) refuse "$folder is not one of Norvale's folders" ;;
  esac
done

status=0
for folder in "$@"; do
  if [ -e "$folder" ] || [ -L "$folder" ]; then
    rm -rf -- "$folder" || status=1
  fi
done
exit "$status"

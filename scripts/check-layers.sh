#!/bin/sh
# Fails when an include in src/ runs against the direction that
# docs/architecture.md draws, or when a system header appears outside the
# platform layer.
set -e
cd "$(dirname "$0")/.."
# Which other folders of src/ each folder may include from: the drawing.
allowed() {
  case $1 in
  app) echo "scan report platform tk base" ;;
  scan) echo "concurrency platform base" ;;
  report) echo "platform base" ;;
  tk) echo "base" ;;
  concurrency) echo "platform" ;;
  platform | base) echo "" ;;
  *) echo "?" ;;
  esac
}
status=0
for dir in src/*/; do
  folder=$(basename "$dir")
  may=$(allowed "$folder")
  if [ "$may" = "?" ]; then
    echo "src/$folder is not drawn in docs/architecture.md (nor in scripts/check-layers.sh)" >&2
    status=1
    continue
  fi
  for used in $(sed -n 's|^#include "\([^/"]*\)/.*|\1|p' "$dir"* | sort -u); do
    [ "$used" = "$folder" ] && continue
    case " $may " in
    *" $used "*) ;;
    *)
      grep -n "^#include \"$used/" "$dir"* >&2
      echo "src/$folder may not include from src/$used" >&2
      status=1
      ;;
    esac
  done
done
# Every OS call is in src/platform: no other folder names a system's header.
if grep -rnE '#include <((unistd|dirent|fcntl|windows|io)\.h|sys/)' \
  $(ls -d src/*/ | grep -v '^src/platform/$'); then
  echo "only src/platform may name a system's headers" >&2
  status=1
fi
# The core knows nothing of the window.
if grep -rnE '#include <(tcl|tk)\.h>' src/scan src/concurrency src/report src/base; then
  echo "the core (scan/, concurrency/, report/, base/) may not include Tcl or Tk" >&2
  status=1
fi
exit $status

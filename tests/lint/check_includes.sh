#!/usr/bin/env bash
# Checks that the library's rooms include one another in one direction only:
#   bridge -> usb -> log, common
#   events, shm -> log, common (beside usb, not above or below it)
# and that tools/ includes nothing of native/. A room may always include its own headers and the
# generated build_settings.h. Prints every include against the flow and fails if there is one.
#   check_includes.sh [SOURCE_DIR]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"

# What each room may include besides itself.
declare -A allowed=(
  [bridge]="usb log common"
  [usb]="log common"
  [events]="log common"
  [shm]="log common"
  [log]="common"
  [common]=""
)

status=0
while IFS= read -r -d '' file; do
  room=${file#native/}; room=${room%%/*}
  if [ -z "${allowed[$room]+set}" ]; then
    echo "check_includes: $file is in a room the check does not know: $room" >&2
    status=1
    continue
  fi
  while IFS=: read -r line target; do
    target_room=${target%%/*}
    [ "$target" = "$target_room" ] && continue          # a header beside the file
    [ "$target_room" = "$room" ] && continue
    case " ${allowed[$room]} " in *" $target_room "*) continue ;; esac
    echo "check_includes: $file:$line includes \"$target\" ($room -> $target_room is against the flow)"
    status=1
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" |
           sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/')
done < <(find native \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

# The program is built from its own sources alone.
if grep -rn '^[[:space:]]*#[[:space:]]*include[[:space:]]*"\(bridge\|usb\|events\|shm\|log\|common\)/' tools; then
  echo "check_includes: tools/ includes library headers" >&2
  status=1
fi
[ $status -eq 0 ] && echo "check_includes: every include follows the flow"
exit $status

#!/usr/bin/env bash
# Checks that the library's rooms include one another in one direction only:
#   bridge -> usb -> log, common
#   events, shm -> log, common (beside usb, not above or below it)
# and that the programs under tools/ keep to theirs: ShutdownOrvo (tools/shutdown) includes
# nothing of native/, while norvek-check (tools/check) is made of the library's own code and may
# include usb, events, log and common (never bridge or shm: it calls no native and attaches no
# segment). A room may always include its own headers and the generated build_settings.h.
# Prints every include against the flow and fails if there is one.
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

# ShutdownOrvo is built from its own sources alone; norvek-check from its own and the library's
# rooms that find and describe devices.
declare -A tool_forbidden=(
  [shutdown]="bridge usb events shm log common"
  [check]="bridge shm"
)
for tool in tools/*/; do
  tool=${tool%/}; name=${tool#tools/}
  if [ -z "${tool_forbidden[$name]+set}" ]; then
    echo "check_includes: $tool is a program the check does not know" >&2
    status=1
    continue
  fi
  pattern=$(echo "${tool_forbidden[$name]}" | sed 's/ /\\|/g')
  if grep -rn "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"\($pattern\)/" "$tool"; then
    echo "check_includes: $tool includes library headers it may not (${tool_forbidden[$name]})" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "check_includes: every include follows the flow"
exit $status

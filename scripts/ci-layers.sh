#!/usr/bin/env bash
# CI stage (with the format check): the core's includes keep the layer order.
# The order is the data file upload/LAYERS, read here and nowhere parsed from
# a document: one line per layer, "LAYER | MAY USE | WHAT IT HOLDS", lowest
# first. A layer may include its own layer and those its MAY USE names ("-":
# none, "*": every layer listed before it), each of which must be a lower
# layer, listed before it. A file of upload/ that includes a layer its line
# does not name, a header by a path without a layer, a folder of upload/ that
# has no line, or a line that names a layer not listed before it, fails the
# stage with the file, the line and the cause. A listed layer whose folder does
# not exist yet is only noted.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=upload/LAYERS

declare -A may_use
order=()
failed=0
fail() {
  echo "ci-layers: $*" >&2
  failed=1
}
trim() {
  local text=$1
  text=${text#"${text%%[![:space:]]*}"}
  printf '%s' "${text%"${text##*[![:space:]]}"}"
}

[ -f "$layers" ] || { echo "ci-layers: no $layers" >&2; exit 1; }
number=0
while IFS= read -r row || [ -n "$row" ]; do
  number=$((number + 1))
  [[ "$row" =~ ^[[:space:]]*(#|$) ]] && continue
  IFS='|' read -r layer uses what extra <<<"$row"
  layer=$(trim "$layer")
  uses=$(trim "${uses:-}")
  what=$(trim "${what:-}")
  if [[ ! "$layer" =~ ^[a-z]+$ ]] || [ -z "$uses" ] || [ -z "$what" ] || [ -n "${extra:-}" ]; then
    fail "$layers:$number: not LAYER | MAY USE | WHAT IT HOLDS: $row"
    continue
  fi
  [ -z "${may_use[$layer]+set}" ] || { fail "$layers:$number: $layer listed twice"; continue; }
  case "$uses" in
    "*") allowed="*" ;;
    "-") allowed=" $layer " ;;
    *)
      allowed=" $layer "
      for used in $uses; do
        [ -n "${may_use[$used]+set}" ] || fail "$layers:$number: $layer may use $used, which is not a layer listed before it"
        allowed+="$used "
      done
      ;;
  esac
  may_use[$layer]=$allowed
  order+=("$layer")
done <"$layers"
[ ${#order[@]} -gt 0 ] || fail "$layers lists no layer"

for dir in upload/*/; do
  layer=$(basename "$dir")
  [ -n "${may_use[$layer]+set}" ] || fail "upload/$layer/ has no line in $layers"
done
for file in upload/*.h upload/*.cpp; do
  [ -e "$file" ] && fail "$file lies outside every layer folder"
done
absent=()
for layer in "${order[@]}"; do
  [ -d "upload/$layer" ] || absent+=("$layer")
done

while IFS=: read -r file line include; do
  layer=$(cut -d/ -f2 <<<"$file")
  allowed=${may_use[$layer]:-}
  target=$(sed -n 's/.*#include "upload\/\([^"]*\)".*/\1/p' <<<"$include")
  if [[ "$target" != */* ]]; then
    fail "$file:$line: $include names no layer"
    continue
  fi
  used=${target%%/*}
  [ -n "${may_use[$used]+set}" ] || { fail "$file:$line: $include: no layer $used"; continue; }
  if [ "$allowed" = "*" ]; then
    # Its own layer, and every layer listed before it (a lower layer).
    for lower in "${order[@]}"; do
      [ "$lower" = "$used" ] && break
      [ "$lower" = "$layer" ] && { fail "$file:$line: $include: layer $layer may not use $used, a higher layer"; break; }
    done
    continue
  fi
  [[ "$allowed" == *" $used "* ]] ||
    fail "$file:$line: $include: layer $layer may not use $used (may use:${allowed# "$layer"})"
done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "upload/' upload)

[ "$failed" = 0 ] || exit 1
echo "ci-layers: the includes of upload/ keep the order ${order[*]} of $layers" \
  "${absent[*]:+(no folder yet: ${absent[*]})}"

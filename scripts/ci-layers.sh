#!/usr/bin/env bash
# CI stage (with the format check): the core's includes keep the layer order.
# The order is the table "The core's layers" in README.md, read here, so it is
# written once: each row names a folder upload/LAYER/ and, in its last cell,
# the layers its files may include besides their own ("nothing", or "every
# layer"). A file of upload/ that includes a layer its row does not name, a
# header by a path without a layer, or a folder of upload/ that has no row,
# fails the stage with the file, the line and the include.
set -euo pipefail
cd "$(dirname "$0")/.."

declare -A may_use
order=()
while IFS= read -r row; do
  layer=$(sed -n 's/^| `upload\/\([a-z]*\)\/` |.*/\1/p' <<<"$row")
  [ -n "$layer" ] || continue
  uses=${row%|}
  uses=${uses##*|}
  order+=("$layer")
  case "$uses" in
    *"every layer"*) may_use[$layer]="*" ;;
    *) may_use[$layer]=" $layer $( (grep -o '`[a-z]*`' <<<"$uses" || true) | tr -d '`' | tr '\n' ' ')" ;;
  esac
done < <(awk '/^### The core.s layers/,/^## /' README.md)
[ ${#order[@]} -gt 0 ] || { echo "ci-layers: no layer table in README.md" >&2; exit 1; }

failed=0
fail() {
  echo "ci-layers: $*" >&2
  failed=1
}

for dir in upload/*/; do
  layer=$(basename "$dir")
  [ -n "${may_use[$layer]+set}" ] || fail "upload/$layer/ has no row in README.md's layer table"
done
for file in upload/*.h upload/*.cpp; do
  [ -e "$file" ] && fail "$file lies outside every layer folder"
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
  [ "$allowed" = "*" ] && continue
  [[ "$allowed" == *" $used "* ]] ||
    fail "$file:$line: $include: layer $layer may not use $used (may use:${allowed# $layer})"
done < <(grep -rn --include='*.h' --include='*.cpp' '^#include "upload/' upload)

[ "$failed" = 0 ] || exit 1
echo "ci-layers: the includes of upload/ keep the order ${order[*]}"

#!/usr/bin/env bash
# The picture of docs/design.md against the tree: every file it names exists where the picture
# puts it (a bare name in a client layer's box lives in that layer's folder, a name with a
# folder of the tree is taken from the top), and docs/design.svg is the rendering of the
# current docs/design.dot, so the page never shows a house that has since been rebuilt.
#   design_picture_test.sh SOURCE_ROOT
set -uo pipefail
root=$1
dot_file=$root/docs/design.dot
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

folder=""
named=0
while IFS= read -r line; do
  # A layer's box: label=<<b>net/</b> ...>
  if [[ $line =~ label=\<\<b\>([a-z]+)/\</b\> ]]; then folder=${BASH_REMATCH[1]}; continue; fi
  [[ $line =~ \[label=\"([^\"]*)\" ]] || continue
  label=${BASH_REMATCH[1]//\\n/ }  # the label's line breaks, written \n
  base=$folder
  for name in $(grep -oE '[A-Za-z0-9_./]+\.(cpp|h)' <<<"$label"); do
    first=${name%%/*}
    if [[ $name == */* && -d $root/$first && $first != "$base" ]]; then
      path=$name
      base=$(dirname "$name")  # the names after it in the same box are its neighbours
    else
      path=$base/$name
    fi
    named=$((named + 1))
    [[ -f $root/$path ]] || fail "the picture names $path, which is not in the tree"
  done
done <"$dot_file"
((named > 0)) || fail "no file names found in $dot_file"

# The drawing without its coordinates and sizes, which follow the fonts of the machine that
# drew it: what stays is every box, edge, text and colour.
drawing() {
  sed -E 's/ (x|y|cx|cy|rx|ry|points|d|width|height|viewBox|transform|font-size|textLength)="[^"]*"//g' "$1"
}
rendered=$(mktemp)
trap 'rm -f "$rendered"' EXIT
if ! dot -Tsvg "$dot_file" -o "$rendered" 2>&1; then
  fail "dot cannot render $dot_file"
elif ! cmp -s <(drawing "$rendered") <(drawing "$root/docs/design.svg"); then
  fail "docs/design.svg is not the rendering of docs/design.dot: run scripts/render-design"
fi
((failures == 0)) && echo "design picture: every file it names is in the tree, and the SVG is current"
exit $((failures > 0))

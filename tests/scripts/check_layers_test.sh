#!/usr/bin/env bash
# scripts/check-layers on small trees of its own: a tree whose includes all run down passes; each
# kind of broken rule fails and names the file and the line of the include that breaks it.
#   check_layers_test.sh PATH_OF_check-layers
set -uo pipefail
check=$1
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A tree with one file in each layer, each including the layer below it (and, for net/ and
# ui/, the dialog operations).
make_tree() {
  local tree=$1
  mkdir -p "$tree"/{platform,state,cipher,store,net,ui/pages,app}
  printf '#pragma once\n#include <unistd.h>\n' >"$tree/platform/files.h"
  printf '#pragma once\n#include "platform/files.h"\n' >"$tree/state/app_state.h"
  printf '#pragma once\n' >"$tree/state/dialog_ops.h"
  printf '#pragma once\n' >"$tree/state/control_ids.h"
  printf '#include "state/app_state.h"\n#include "platform/files.h"\n' >"$tree/cipher/rijndael.cpp"
  printf '#include "cipher/rijndael.h"\n#include "file_utils.h"\n' >"$tree/store/file_utils.cpp"
  printf '#include "store/file_utils.h"\n#include "state/dialog_ops.h"\n' >"$tree/net/tasks.cpp"
  printf '#include "net/tasks.h"\n#include "state/control_ids.h"\n#include "moc_window.cpp"\n' >"$tree/ui/pages/page.cpp"
  printf '#include "ui/window.h"\n#include "server/chat_store.h"\n' >"$tree/app/main.cpp"
}

make_tree "$work/good"
out=$("$check" "$work/good" 2>&1) || fail "a tree whose includes run down was refused: $out"

# Each case: the file, the line added to it (as its line 3, or 2 where it has one line), and
# what the report must say about it.
cases=(
  "cipher/rijndael.cpp|#include \"ui/window.h\"|cipher/rijndael.cpp:3: includes \"ui/window.h\": ui/ is above cipher/"
  "store/file_utils.cpp|  #  include \"net/tasks.h\"  // spaced|store/file_utils.cpp:3: includes \"net/tasks.h\": net/ is above store/"
  "state/app_state.h|#include \"cipher/rijndael.h\"|state/app_state.h:3: includes \"cipher/rijndael.h\": cipher/ is above state/"
  "ui/pages/page.cpp|#include \"app/startup.h\"|ui/pages/page.cpp:4: includes \"app/startup.h\": app/ is above ui/"
  "platform/files.h|#include \"state/app_state.h\"|platform/files.h:3: includes \"state/app_state.h\": state/ is above platform/"
  "store/file_utils.cpp|#include \"state/dialog_ops.h\"|store/file_utils.cpp:3: includes \"state/dialog_ops.h\": store/ does not fill controls"
  "cipher/rijndael.cpp|#include \"state/control_ids.h\"|cipher/rijndael.cpp:3: includes \"state/control_ids.h\": cipher/ does not fill controls"
)
n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r file line expected <<<"$entry"
  n=$((n + 1))
  tree="$work/case$n"
  make_tree "$tree"
  printf '%s\n' "$line" >>"$tree/$file"
  if out=$("$check" "$tree" 2>&1); then
    fail "$file with '$line' passed"
  elif ! grep -qxF "$expected" <<<"$out"; then
    fail "$file with '$line': the report does not say '$expected': $out"
  elif [[ $(grep -c ': includes ' <<<"$out") -ne 1 ]]; then
    fail "$file with '$line': the report names other includes too: $out"
  fi
done

# A tree without one of the layer folders is an error of its own, not a pass.
make_tree "$work/partial" && rm -rf "$work/partial/net"
"$check" "$work/partial" >/dev/null 2>&1
[[ $? -eq 2 ]] || fail "a tree without net/ did not exit with status 2"

((failures == 0)) && echo "check-layers: every case as expected"
exit $((failures > 0))

#!/usr/bin/env bash
# Checks that the AES paths of Rijndael-256 make no memory access and take no branch that
# depends on a key or text byte, two ways:
#  1. memcheck (Valgrind) with the key and clear text marked undefined, for every path Valgrind's
#     virtual processor offers (it offers AES-NI but not VAES): 0 errors wanted, and the
#     byte-oriented reference, run the same way, must be caught (many errors) to show the check
#     sees table look-ups at all;
#  2. the machine code of every block function of both AES paths: not one instruction moves a
#     vector register (where the state lives) into a general register or the flags, so the
#     state cannot reach an address or a jump. (The key setup does move each key column out,
#     which memcheck covers in 1.)
# Usage: bench/check_secret_access.sh [BUILD_DIR]   (needs valgrind and objdump)
set -euo pipefail
build=${1:-build}
program="$build/bin/zuvi512_secret_access"
object="$build/CMakeFiles/zuvichat_core.dir/cipher/rijndael256_aesni.cpp.o"
status=0

errors_of() { valgrind --error-exitcode=0 "$program" "$1" 2>&1 | sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p'; }

aesni=$(errors_of aesni)
reference=$(errors_of reference)
echo "memcheck, secret key and text: aesni path $aesni errors, reference path $reference errors"
[ "$aesni" = 0 ] || { echo "FAIL: the aesni path touches memory or branches by a secret"; status=1; }
[ "$reference" -gt 0 ] || { echo "FAIL: memcheck did not see the reference's table look-ups"; status=1; }

leaks=$(objdump -d -C --no-show-raw-insn "$object" | awk '
    /^[0-9a-f]+ <.*>:$/ { blocks = ($0 ~ /run_blocks|run_wide_blocks|_encrypt_blocks|_decrypt_blocks/) }
    blocks && (/%[xy]mm[0-9]+,%[re][a-z0-9]+$/ || /pmovmsk|ptest|vextract.*%[re]/) { print }')
if [ -n "$leaks" ]; then
    echo "FAIL: a block function moves vector data out:"; echo "$leaks"; status=1
else
    echo "machine code: no block function of the aesni or vaes path moves state out of the vector registers"
fi
exit $status

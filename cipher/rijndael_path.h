// Which Rijndael-256 path the process uses: the byte-oriented reference (rijndael.h), or the
// constant-time one on the processor's AES instructions (rijndael256_aesni.h).
//
// The choice is made once, at the first call: the AES path when the processor has AES-NI,
// SSSE3 and SSE4.1 and the build includes it, unless the environment variable ZUVICHAT_CIPHER
// is "reference". Both paths give the same bytes; tests and benchmarks switch between them.
#pragma once

enum class rijndael_path { reference, aesni };

// Whether the AES path can run here: built in (not ZUVICHAT_CIPHER_REFERENCE_ONLY), on x86-64,
// and the processor reports AES-NI, SSSE3 and SSE4.1. This function can't fail.
bool rijndael_aesni_supported();

// The path zuvi512_crypt uses now. Safe to call from any thread.
rijndael_path rijndael_path_in_use();

// Makes path the one in use for the whole process. Gives false, and changes nothing, when the
// AES path is asked for where it cannot run. Meant for tests and benchmarks: a switch while
// another thread is inside zuvi512_crypt affects only its later calls.
bool rijndael_use_path(rijndael_path path);

// "reference" or "aesni".
const char* rijndael_path_name(rijndael_path path);

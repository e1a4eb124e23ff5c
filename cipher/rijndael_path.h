// Which Rijndael-256 path the process uses: the byte-oriented reference (rijndael.h), or the
// constant-time one on the processor's AES instructions (rijndael256_aesni.h), in 128-bit
// registers (AES-NI with SSSE3 and SSE4.1) or in 256-bit ones (VAES with AVX2 besides).
//
// The choice is made once, at the first call: the widest AES path that the processor has and
// the build includes. The environment variable ZUVICHAT_CIPHER overrides it: "reference" forces
// the reference, "aesni" the 128-bit path where it can run. All paths give the same bytes;
// tests and benchmarks switch between them.
#pragma once

enum class rijndael_path { reference, aesni, vaes };

// Whether path can run here: the reference always; an AES path when the build includes it (not
// ZUVICHAT_CIPHER_REFERENCE_ONLY), on x86-64, and the processor (and for vaes the operating
// system, which must save the 256-bit registers) supports its instructions. Can't fail.
bool rijndael_path_supported(rijndael_path path);

// The path zuvi512_crypt uses now. Safe to call from any thread.
rijndael_path rijndael_path_in_use();

// Makes path the one in use for the whole process. Gives false, and changes nothing, when path
// cannot run here. Meant for tests and benchmarks: a switch while another thread is inside
// zuvi512_crypt affects only its later calls.
bool rijndael_use_path(rijndael_path path);

// The choice rule on its own: setting is the value of ZUVICHAT_CIPHER (nullptr when unset),
// the flags say which AES paths can run. "reference" and "aesni" (when it can run) are taken
// as they are; anything else gives the widest path that can run.
rijndael_path choose_rijndael_path(const char* setting, bool aesni_supported, bool vaes_supported);

// "reference", "aesni" or "vaes".
const char* rijndael_path_name(rijndael_path path);

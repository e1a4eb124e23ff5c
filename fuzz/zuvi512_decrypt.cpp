// Fuzz target: the decrypting direction of zuvi512_crypt on any text and key. The first input
// byte chooses how the rest is read: its low bit set means the rest is the envelope's bytes
// (encoded to b16 here, so the fuzzer works on headers and blocks directly), clear means the rest
// is the b16 text itself; the next byte is the key length, then the key, then the envelope.
// Whatever comes in, the result must stay inside the blocks that were decoded, an envelope that
// fails its MAC check must give no result at all, and every Rijndael path this processor has
// must give the reference's result and check outcome byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cipher/b16.h"
#include "cipher/rijndael_path.h"
#include "cipher/zuvi512_crypt.h"
#include "state/crypt_work_area.h"

namespace {

crypt_work_area& work_area() {
    static const std::unique_ptr<crypt_work_area> area = std::make_unique<crypt_work_area>();
    return *area;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const bool envelope_bytes = (data[0] & 1) != 0;
    std::size_t key_length = data[1];
    data += 2;
    size -= 2;
    if (key_length > size) key_length = size;
    if (key_length > CRYPT_KEY_CAPACITY) key_length = CRYPT_KEY_CAPACITY;

    crypt_work_area& area = work_area();
    std::memcpy(area.g_crypt_key, data, key_length);
    area.g_crypt_key[key_length] = '\0';
    data += key_length;
    size -= key_length;
    if (envelope_bytes) {
        area.g_crypt_b16_in[0] = '\0';
        b16_encode(data, size, area.g_crypt_b16_in);
    } else {
        std::memcpy(area.g_crypt_b16_in, data, size);
        area.g_crypt_b16_in[size] = '\0';
    }
    area.g_crypt_nickname[0] = '\0';
    area.g_crypt_file_name[0] = '\0';

    rijndael_use_path(rijndael_path::reference);
    zuvi512_crypt_area(area, CRYPT_DECRYPT);
    static const std::unique_ptr<unsigned char[]> reference(new unsigned char[CRYPT_OUT_CAPACITY + 1]);
    const int reference_length = area.g_crypt_out_len;
    const int reference_auth = area.g_crypt_auth;
    if (reference_length > 0) std::memcpy(reference.get(), area.g_crypt_out, static_cast<std::size_t>(reference_length));
    for (rijndael_path path : {rijndael_path::aesni, rijndael_path::vaes}) {
        if (!rijndael_use_path(path)) continue;
        zuvi512_crypt_area(area, CRYPT_DECRYPT);
        if (area.g_crypt_out_len != reference_length || area.g_crypt_auth != reference_auth) __builtin_trap();
        if (reference_length > 0 &&
            std::memcmp(reference.get(), area.g_crypt_out, static_cast<std::size_t>(reference_length)) != 0)
            __builtin_trap();
    }
    if (reference_auth != CRYPT_AUTH_GOOD && reference_auth != CRYPT_AUTH_ABSENT && reference_auth != CRYPT_AUTH_FAILED)
        __builtin_trap();
    if (reference_auth == CRYPT_AUTH_FAILED && reference_length != 0) __builtin_trap();
    const std::size_t decoded = area.g_crypt_in_len;
    if (decoded != (std::strlen(area.g_crypt_b16_in) + 1) / 2) __builtin_trap();
    if (area.g_crypt_out_len < 0 || static_cast<std::size_t>(area.g_crypt_out_len) > decoded) __builtin_trap();
    if (std::strlen(area.g_crypt_version) > CRYPT_TEXT_CAPACITY || std::strlen(area.g_crypt_header) > CRYPT_TEXT_CAPACITY)
        __builtin_trap();
    return 0;
}

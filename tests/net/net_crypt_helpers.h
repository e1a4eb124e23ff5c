// Test support: the b16 envelope of a text under a key, and back, with the process's crypt
// work area (only while no worker runs).
#pragma once

#include <cstring>
#include <mutex>
#include <string>

#include "cipher/zuvi512_crypt.h"
#include "state/app_state.h"

inline std::string encrypt_for_test(const std::string& text, const std::string& key) {
    std::lock_guard lock(g_app.crypt_mutex);
    crypt_work_area& area = g_app.crypt;
    std::memcpy(area.g_crypt_in, text.data(), text.size());
    area.g_crypt_in[text.size()] = '\0';
    area.g_crypt_in_len = static_cast<unsigned>(text.size());
    std::snprintf(area.g_crypt_key, sizeof area.g_crypt_key, "%s", key.c_str());
    zuvi512_crypt_area(area, CRYPT_ENCRYPT);
    return area.g_crypt_b16_out;
}

inline std::string decrypt_for_test(const std::string& b16, const std::string& key) {
    std::lock_guard lock(g_app.crypt_mutex);
    crypt_work_area& area = g_app.crypt;
    std::snprintf(area.g_crypt_b16_in, sizeof area.g_crypt_b16_in, "%s", b16.c_str());
    std::snprintf(area.g_crypt_key, sizeof area.g_crypt_key, "%s", key.c_str());
    zuvi512_crypt_area(area, CRYPT_DECRYPT);
    return std::string(reinterpret_cast<const char*>(area.g_crypt_out),
                       area.g_crypt_out_len > 0 ? static_cast<std::size_t>(area.g_crypt_out_len) : 0);
}

// The encryption self-test: a fixed text through zuvi512_crypt and back, every intermediate
// result in a numbered file of the current folder, and a report of lengths, header fields and
// the two texts one above the other for the reader to compare.
#include "ui/pages/self_test.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <string>
#include <sodium.h>

#include "cipher/envelope_header.h"
#include "cipher/zuvi512_crypt.h"
#include "platform/file_system.h"
#include "state/app_state.h"
#include "state/dialog_ops.h"
#include "state/text_utils.h"
#include "store/file_utils.h"

namespace {

constexpr std::size_t REPORT_CAPACITY = 9'000;
constexpr std::size_t COPY_CAPACITY = 500;
constexpr std::size_t NUMBER_CAPACITY = 300;
constexpr std::size_t HEADER_CAPACITY = 20'000;

constexpr const char* FILE_CLEAR = "01_test3_clear.txt";
constexpr const char* FILE_CIPHER = "02_test3_cipher.txt.zuv";
constexpr const char* FILE_B16 = "03_test3_cipher.txt.zuv.b16.txt";
constexpr const char* FILE_DECODED = "04_test3_cipher-as-decrypted.txt.zuv";
constexpr const char* FILE_DECRYPTED = "05_test3_clear-as-decrypted.txt";
constexpr const char* FILE_REPORT = "09_test3_encryption-report.txt";
constexpr const char* FILE_DEBUG = "special_zuvi512_debug_dec.txt";
constexpr const char* CAPTION = "Test3, Test Encryption Status";

// What a file write's outcome reads in the report: success, then -1, -2, -3.
struct outcome_lines {
    const char* lines[4];
};

constexpr outcome_lines CIPHER_LINES = {{"Success writing cipher file.",
                                         "Fail writing cipher file, can't open, file or dir not exist.",
                                         "Fail writing cipher file, problem writng to file.",
                                         "Cannot write cipher file, input data length, datleng = 0."}};
constexpr outcome_lines B16_LINES = {{"Success writing b16-encoded cipher file.",
                                      "Fail writing  b16-encoded cipher file, can't open, file or dir not exist.",
                                      "Fail writing  b16-encoded cipher file, problem writng to file.",
                                      "Cannot write  b16-encoded cipher file, input data length, datleng = 0."}};
constexpr outcome_lines DECODED_LINES = {{"Success writing b16-decoded cipher file.",
                                          "Fail writing  b16-decoded cipher file, can't open, file or dir not exist.",
                                          "Fail writing  b16-decoded cipher file, problem writng to file.",
                                          "Cannot write  b16-decoded cipher file, input data length, datleng = 0."}};
constexpr outcome_lines DECRYPTED_LINES = {
    {"Success writing clear text file as decrypted.",
     "Fail writing  clear text file as decrypted, can't open, file or dir not exist.",
     "Fail writing  clear text file as decrypted, problem writng to file.",
     "Cannot write  clear text file as decrypted, input data length, datleng = 0."}};

// The self-test's own texts; it runs only on the dialog thread.
char g_self_test_report[REPORT_CAPACITY + 1];
char g_reference_text[COPY_CAPACITY + 1];
char g_final_text[COPY_CAPACITY + 1];
char g_header_length_text[NUMBER_CAPACITY + 1];
char g_kept_header[HEADER_CAPACITY + 1];
char g_unscrambled_header[HEADER_CAPACITY + 1];
char g_b16_length_text[NUMBER_CAPACITY + 1];

// Each piece is added on its own, and skipped whole when it does not fit.
void add(std::initializer_list<const char*> pieces) {
    for (const char* piece : pieces) append_bounded(g_self_test_report, piece, REPORT_CAPACITY);
}

template <typename T>
std::string number_text(const char* format, T value) {
    char text[NUMBER_CAPACITY + 1];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

void add_outcome(const outcome_lines& lines, int written) {
    switch (written) {
        case -1: add({lines.lines[1]}); break;
        case -2: add({lines.lines[2]}); break;
        case -3: add({lines.lines[3]}); break;
        default: add({lines.lines[0]}); break;
    }
}

void delete_if_present(const char* name) {
    if (path_exists(name, "") == 1) fs_delete_file(name);
}

// Steps on the work area; the caller holds g_app.crypt_mutex.
void run_round_trip(crypt_work_area& area) {
    for (const char* name : {FILE_CLEAR, FILE_CIPHER, FILE_B16, FILE_DECODED, FILE_DECRYPTED, FILE_REPORT}) {
        delete_if_present(name);
    }
    const std::size_t text_length = std::strlen(SELF_TEST_TEXT);
    copy_bounded(g_reference_text, SELF_TEST_TEXT, COPY_CAPACITY);
    append_text_file(FILE_CLEAR, SELF_TEST_TEXT);

    std::memcpy(area.g_crypt_in, SELF_TEST_TEXT, text_length);
    area.g_crypt_in[text_length] = '\0';
    area.g_crypt_in_len = static_cast<unsigned>(text_length);
    copy_bounded(area.g_crypt_key, SELF_TEST_KEY, CRYPT_KEY_CAPACITY);
    zuvi512_crypt_area(area, CRYPT_ENCRYPT);
    const int envelope_length = area.g_crypt_out_len;
    g_header_length_text[0] = '\0';
    copy_bounded(g_header_length_text, area.g_crypt_info, NUMBER_CAPACITY);
    g_kept_header[0] = '\0';
    copy_bounded(g_kept_header, area.g_crypt_header, HEADER_CAPACITY);

    g_self_test_report[0] = '\0';
    add_outcome(CIPHER_LINES, append_bytes_file(FILE_CIPHER, area.g_crypt_out, static_cast<std::size_t>(envelope_length)));

    std::snprintf(g_b16_length_text, sizeof g_b16_length_text, "%d", area.g_crypt_b16_out_len);
    add({"\r\n", "\r\n"});
    add_outcome(B16_LINES,
                append_bytes_file(FILE_B16, area.g_crypt_b16_out, static_cast<std::size_t>(area.g_crypt_b16_out_len)));

    std::memcpy(area.g_crypt_b16_in, area.g_crypt_b16_out, static_cast<std::size_t>(area.g_crypt_b16_out_len) + 1);
    copy_bounded(area.g_crypt_key, SELF_TEST_KEY, CRYPT_KEY_CAPACITY);
    zuvi512_crypt_area(area, CRYPT_DECRYPT);

    const auto clear_length = static_cast<std::size_t>(area.g_crypt_out_len > 0 ? area.g_crypt_out_len : 0);
    std::memcpy(area.g_crypt_clear, area.g_crypt_out, clear_length);
    area.g_crypt_clear[clear_length] = '\0';
    for (std::size_t uu = 0; uu < clear_length; ++uu) {
        char line[200];
        std::snprintf(line, sizeof line, "In main dec post processing. copying file. uu = %u decimal val=%u%s",
                      static_cast<unsigned>(uu), static_cast<unsigned>(area.g_crypt_clear[uu]), "\r\n");
        append_text_file(FILE_DEBUG, line);
    }
    g_final_text[0] = '\0';
    copy_bounded(g_final_text, area.g_crypt_clear, COPY_CAPACITY);

    add_outcome(DECODED_LINES, append_bytes_file(FILE_DECODED, area.g_crypt_in, area.g_crypt_in_len));
    add_outcome(DECRYPTED_LINES, append_bytes_file(FILE_DECRYPTED, area.g_crypt_out, clear_length));

    const std::string envelope_length_text = number_text("%u", static_cast<unsigned>(envelope_length));
    const std::string clear_length_text = number_text("%d", static_cast<int>(text_length));
    const std::string pad_text = number_text("%d", area.g_crypt_pad_len);
    const std::string type_text = number_text("%d", area.g_crypt_type);
    const std::string original_length_text = number_text("%d", static_cast<int>(std::strlen(g_reference_text)));
    const std::string final_length_text = number_text("%d", static_cast<int>(std::strlen(g_final_text)));
    copy_bounded(g_unscrambled_header, g_kept_header, HEADER_CAPACITY);
    unscramble_header(g_unscrambled_header);
    add({"\r\n"});
    add({"Clear text is: ", SELF_TEST_TEXT, "\r\n"});
    add({"Key is: ", SELF_TEST_KEY, "\r\n"});
    add({"Length of encrypted binary output string is: ", envelope_length_text.c_str(), "\r\n"});
    add({"Encrypt Function Version: ", area.g_crypt_version, "\r\n", "\r\n"});
    add({"Encryption Header Length: ", g_header_length_text, "\r\n"});
    add({"Length of Clear text (bytes) is: ", clear_length_text.c_str(), "\r\n"});
    add({"Pad Length Used: ", pad_text.c_str(), "\r\n"});
    add({"Enc Type (1 of 4): ", type_text.c_str(), "\r\n", "\r\n"});
    add({"Header encoded (immediately after enc): ", g_kept_header, "\r\n", "\r\n"});
    add({"Header un-encoded (immediately after enc): ", g_unscrambled_header, "\r\n", "\r\n"});
    add({"Length of b16 encoded file (bytes): ", g_b16_length_text, "\r\n", "\r\n"});
    add({"Comparison of original string and encrypted-then-decrypted string: ", "\r\n"});
    add({"Original length:", original_length_text.c_str(), "\r\n"});
    add({"Final length:", final_length_text.c_str(), "\r\n"});
    add({"Next 2 Lines, Original and Final Text:", "\r\n"});
    add({g_reference_text, "\r\n"});
    add({g_final_text, "\r\n", "\r\n", "\r\n"});

    // The key schedule's input does not stay in the shared area.
    sodium_memzero(area.g_crypt_key, sizeof area.g_crypt_key);
    sodium_memzero(area.g_crypt_key64, sizeof area.g_crypt_key64);
}

}  // namespace

void encryption_self_test() {
    {
        std::lock_guard lock(g_app.crypt_mutex);
        run_round_trip(g_app.crypt);
    }
    append_text_file(FILE_REPORT, g_self_test_report);
    dlg_message(g_self_test_report, CAPTION, message_kind::information);
}

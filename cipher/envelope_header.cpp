// Building, scrambling and reading back the envelope header.
#include "cipher/envelope_header.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "state/text_utils.h"

namespace {

// Builds the envelope's header as one clear line of fields, writes its own length into the first
// field and shifts every character by a repeating four-step cycle. Reading back needs only the
// first 25 bytes, because that field has a fixed size and the cycle starts at position 0. The
// length is measured and filled in while the text is still clear, so scrambling has to come last.
// Both directions of the scramble share one shift routine, which differs only in sign.
constexpr char LENGTH_TEMPLATE[] = "header_length=0000000000,";
constexpr std::size_t LENGTH_DIGITS_END = 24;  // the comma after the ten digits
constexpr std::size_t LENGTH_DIGITS_MAX = 10;

static_assert(sizeof LENGTH_TEMPLATE - 1 == HEADER_LENGTH_FIELD_SIZE);

// Recomputes the marker at compile time: 'h' is 0x68 and plus 3 gives 0x6b, 'e' is 0x65 and plus 1
// gives 0x66, hence "6b66". Changing the cycle without the marker stops the build.
constexpr char hex_digit(int v) { return static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10); }
constexpr bool marker_matches_cycle() {
    const int first = ('h' + HEADER_SCRAMBLE_CYCLE[0]) & 0xff;
    const int second = ('e' + HEADER_SCRAMBLE_CYCLE[1]) & 0xff;
    return ENVELOPE_MARKER[0] == hex_digit(first >> 4) && ENVELOPE_MARKER[1] == hex_digit(first & 15) &&
           ENVELOPE_MARKER[2] == hex_digit(second >> 4) && ENVELOPE_MARKER[3] == hex_digit(second & 15) &&
           ENVELOPE_MARKER[4] == '\0';
}
static_assert(marker_matches_cycle(), "ENVELOPE_MARKER must follow from HEADER_SCRAMBLE_CYCLE");

// snprintf's result says whether the whole piece went into the scratch text.
bool formatted_whole(int written, std::size_t capacity) {
    // A result equal to capacity still fits, because the buffer has one more byte for the
    // terminator. A negative result is a formatting error, and a larger one means the text was
    // cut.
    return written >= 0 && static_cast<std::size_t>(written) <= capacity;
}

// Adds direction * cycle to each of the first length characters.
void shift_header(char* text, std::size_t length, int direction) {
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The cast back to unsigned char wraps modulo 256, so direction -1 undoes direction 1
        // exactly, even for codes that passed 255.
        text[i] = static_cast<char>(static_cast<unsigned char>(c + direction * HEADER_SCRAMBLE_CYCLE[i % 4]));
    }
}

}  // namespace

int build_envelope_header(char* header, const char* crc, const char* version, int type, int pad_length,
                          const char* nickname, const char* file_name, long clear_length, const char* user_name,
                          const char* org_name, const char* user_data, const char* date, const char* time,
                          const char* zone, std::size_t header_capacity, char* scratch,
                          std::size_t scratch_capacity) {
    const std::size_t scratch_room = scratch_capacity + 1;
    header[0] = '\0';
    auto append = [&](const char* piece) { append_bounded(header, piece, header_capacity); };
    // The snprintf in the argument runs before the body, so scratch already holds the piece when
    // it is appended, and the next call may overwrite it.
    auto append_scratch_if = [&](int written) {
        if (formatted_whole(written, scratch_capacity)) append(scratch);
    };

    append(LENGTH_TEMPLATE);
    append("crc=");
    append(crc);
    append(",");
    append_scratch_if(std::snprintf(scratch, scratch_room, "zuvi_ver=%s,", version));
    append_scratch_if(std::snprintf(scratch, scratch_room, "zuvi_type=%d,", type));
    append_scratch_if(std::snprintf(scratch, scratch_room, "pad_length=%d,", pad_length));
    append_scratch_if(std::snprintf(scratch, scratch_room, "nickname=%s,", nickname));
    append("orig_file_name=");
    append(file_name);
    append(",");
    append_scratch_if(std::snprintf(scratch, scratch_room, "orig_file_length=%ld,", clear_length));
    // The comma closing org_name and the key user_data= together form the ",user_data=" that
    // find_envelope_mac searches for, so this order and spelling matter.
    const char* const tail[][2] = {{"user_name=", user_name}, {"org_name=", org_name},   {"user_data=", user_data},
                                   {"enc_date=", date},       {"enc_time=", time},       {"enc_zone=", zone}};
    for (const auto& field : tail) {
        append(field[0]);
        append(field[1]);
        append(",");
    }

    // Right-align the length in the ten-digit field, keeping the zeros before it. The template is
    // the first piece, so the header holds it exactly when it has at least its 25 characters.
    const long length = static_cast<long>(std::strlen(header));
    const int written = std::snprintf(scratch, scratch_room, "%ld", length);
    if (length >= static_cast<long>(HEADER_LENGTH_FIELD_SIZE) && formatted_whole(written, scratch_capacity)) {
        std::size_t digits = static_cast<std::size_t>(written);
        if (digits > LENGTH_DIGITS_MAX) digits = LENGTH_DIGITS_MAX;
        // The digits end just before the comma at offset 24: a length of 312 goes to offsets 21 to
        // 23 and the field reads 0000000312.
        std::memcpy(header + LENGTH_DIGITS_END - digits, scratch, digits);
    }
    scramble_header(header);
    return 0;
}

int scramble_header(char* text) {
    shift_header(text, std::strlen(text), 1);
    return 0;
}

int unscramble_header(char* text) {
    // The length is taken from the scrambled text, so a character that was shifted to 0 would end
    // the work there.
    shift_header(text, std::strlen(text), -1);
    return 0;
}

int scramble_header_bytes(char* text, std::size_t length) {
    shift_header(text, length, 1);
    return 0;
}

long read_header_length(const unsigned char* envelope, std::size_t length) {
    char start[HEADER_LENGTH_FIELD_SIZE + 1];
    const std::size_t count = length < HEADER_LENGTH_FIELD_SIZE ? length : HEADER_LENGTH_FIELD_SIZE;
    std::memcpy(start, envelope, count);
    start[count] = '\0';
    // A zero byte among those copied ends the text early, and only the characters before it are
    // shifted back.
    unscramble_header(start);
    char field[HEADER_LENGTH_FIELD_SIZE + 1];
    char digits[HEADER_LENGTH_FIELD_SIZE + 1];
    nth_field(field, start, 1, ',', HEADER_LENGTH_FIELD_SIZE);
    nth_field(digits, field, 2, '=', HEADER_LENGTH_FIELD_SIZE);
    // Base 10 is given explicitly so that the leading zeros are not taken for octal: 0000000312
    // gives 312.
    return std::strtol(digits, nullptr, 10);
}

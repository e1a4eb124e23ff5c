// The history file's lines on disk: naming, the first line, the synced append, the reading of
// whole records newest first, and moving a file aside (see the header for the format).
#include "store/history_file.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sodium.h>

#include "platform/file_system.h"
#include "store/address_book.h"

namespace {

constexpr std::size_t CHECK_BYTES = 8;
constexpr std::size_t CHECK_DIGITS = 2 * CHECK_BYTES;
// A record is the kind, a space, the envelope, a space and the check: 3 + 16 = 19 characters
// around the envelope, without the '\n'. Reading sizes its buffer by this figure, so the header's
// constant must follow the format.
static_assert(HISTORY_RECORD_OVERHEAD == 3 + CHECK_DIGITS);
constexpr std::size_t FINGERPRINT_BYTES = HISTORY_FINGERPRINT_DIGITS / 2;
// This text is part of every fingerprint: changing it would make the ones already recorded in
// files stop matching. crypto_generichash takes keys of 16 to 64 bytes.
constexpr const char* FINGERPRINT_KEY = "zuvichat history key fingerprint";  // 32 bytes
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr const char* HEX = "0123456789abcdef";
// '!' is not a b16 digit and whole records end in one, so the last character alone tells a cut
// line from a record.
constexpr const char* CUT_LINE_END = "!\n";

// out needs room for 2 * count + 1 characters; the byte 0xAF becomes "af".
void to_b16(const unsigned char* bytes, std::size_t count, char* out) {
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = HEX[bytes[i] >> 4];
        out[2 * i + 1] = HEX[bytes[i] & 15];
    }
    out[2 * count] = '\0';
}

// Accepts just what to_b16 produces: lower-case digits in pairs. Empty text is refused, so no
// record has an empty envelope.
bool is_b16(const char* text, std::size_t length) {
    if (length == 0 || length % 2 != 0) return false;
    for (std::size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The check of a record line's first part ("m <envelope>"), in b16 (CHECK_DIGITS + 1).
void record_check(const char* part, std::size_t length, char* check) {
    unsigned char hash[CHECK_BYTES];
    // The hash covers the kind as well as the envelope, so a changed kind shows too. No key goes
    // in, so a line can be checked without the chat key.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(part), length, nullptr, 0);
    to_b16(hash, sizeof hash, check);
}

std::string first_line(const char* fingerprint) {
    return std::string(HISTORY_FIRST_LINE_START) + fingerprint + "\n";
}

// The line ended by its check digits and its line end.
std::string with_check(std::string line) {
    char check[CHECK_DIGITS + 1];
    record_check(line.data(), line.size(), check);
    line += ' ';
    line += check;
    line += '\n';
    return line;
}

std::string record_line(char kind, const char* envelope) {
    std::string line;
    line.reserve(std::strlen(envelope) + CHECK_DIGITS + 5);
    line += kind;
    line += ' ';
    line += envelope;
    return with_check(std::move(line));
}

// The first line (without '\n') of the open file, at most capacity bytes; false when there is
// none that short.
bool read_first_line(int fd, std::string* line, std::size_t capacity) {
    char buffer[128];
    // The one byte beyond capacity is for the '\n', so a line of exactly capacity bytes is still
    // found.
    const std::int64_t got = fs_read_at(fd, 0, buffer, sizeof buffer < capacity + 1 ? sizeof buffer : capacity + 1);
    if (got <= 0) return false;
    const void* end = std::memchr(buffer, '\n', static_cast<std::size_t>(got));
    if (end == nullptr) return false;
    line->assign(buffer, static_cast<std::size_t>(static_cast<const char*>(end) - buffer));
    return true;
}

bool fingerprint_of_line(const std::string& line, char* fingerprint) {
    const std::size_t start = std::strlen(HISTORY_FIRST_LINE_START);
    if (line.size() != start + HISTORY_FINGERPRINT_DIGITS || line.compare(0, start, HISTORY_FIRST_LINE_START) != 0 ||
        !is_b16(line.data() + start, HISTORY_FINGERPRINT_DIGITS)) {
        return false;
    }
    std::memcpy(fingerprint, line.data() + start, HISTORY_FINGERPRINT_DIGITS);
    fingerprint[HISTORY_FINGERPRINT_DIGITS] = '\0';
    return true;
}

// A new file: first line and first record written beside, synced, then renamed into place.
int create_with_record(const char* path, const std::string& content) {
    const std::string beside = std::string(path) + ".new";
    fs_delete_file(beside.c_str());  // a leftover of an interrupted run would be appended to
    const int fd = fs_open_append(beside.c_str());
    if (fd < 0) return 0;
    // The sync comes before the rename, so that path does not come to name a file whose content
    // has yet to reach the disk.
    const bool written = fs_write_all(fd, content.data(), content.size()) == content.size() && fs_sync(fd);
    fs_close(fd);
    if (!written || !fs_replace_file(beside.c_str(), path)) {
        fs_delete_file(beside.c_str());
        return 0;
    }
    return 1;
}

// Whether [line, line + length) is a whole record; then kind and the envelope's extent.
bool parse_record(const char* line, std::size_t length, char* kind, std::size_t* envelope_length) {
    if (length < 2 + 2 + 1 + CHECK_DIGITS) return false;
    if ((line[0] != HISTORY_OWN && line[0] != HISTORY_PARTNER) || line[1] != ' ') return false;
    // Counted back from the end: a 23-character line gives part 6, where the second space stands.
    // The check starts at 7 and the envelope, from 2 to 5, is 4 long.
    const std::size_t part = length - CHECK_DIGITS - 1;
    if (line[part] != ' ' || !is_b16(line + 2, part - 2)) return false;
    char check[CHECK_DIGITS + 1];
    record_check(line, part, check);
    if (sodium_memcmp(check, line + part + 1, CHECK_DIGITS) != 0) return false;
    *kind = line[0];
    *envelope_length = part - 2;
    return true;
}

// A state word: one of the fixed ones, or "refused." and the reason in b16.
bool is_state_word(const char* word, std::size_t length) {
    for (const char* fixed : {HISTORY_STATE_WAITING, HISTORY_STATE_SENT, HISTORY_STATE_DELIVERED}) {
        if (length == std::strlen(fixed) && std::memcmp(word, fixed, length) == 0) return true;
    }
    const std::size_t opening = std::strlen(HISTORY_STATE_REFUSED);
    return length > opening && std::memcmp(word, HISTORY_STATE_REFUSED, opening) == 0 &&
           is_b16(word + opening, length - opening);
}

// Whether the line is a whole state line "s ID STATE CHECK"; then the id's and state's extents.
bool parse_state(const char* line, std::size_t length, std::size_t* state_length) {
    if (length < 2 + CHECK_DIGITS + 1 + 1 + 1 + CHECK_DIGITS) return false;
    if (line[0] != HISTORY_STATE || line[1] != ' ' || !is_b16(line + 2, CHECK_DIGITS) || line[2 + CHECK_DIGITS] != ' ') {
        return false;
    }
    const std::size_t part = length - CHECK_DIGITS - 1;
    const std::size_t state_start = 3 + CHECK_DIGITS;
    if (line[part] != ' ' || part <= state_start || !is_state_word(line + state_start, part - state_start)) return false;
    char check[CHECK_DIGITS + 1];
    record_check(line, part, check);
    if (sodium_memcmp(check, line + part + 1, CHECK_DIGITS) != 0) return false;
    *state_length = part - state_start;
    return true;
}

std::string state_line(const char* id, const char* state) {
    std::string line;
    line += HISTORY_STATE;
    line += ' ';
    line += id;
    line += ' ';
    line += state;
    return with_check(std::move(line));
}

// Appends bytes to the existing file at path, first ending a line a crash cut short; synced.
int append_to_file(const char* path, const std::string& record) {
    const int fd = fs_open_append(path);
    if (fd < 0) return 0;
    // A line cut short by a crash is ended first (with a mark no record ends in), so that it
    // stays a line of its own that readers know to pass over.
    std::string bytes;
    const std::int64_t length = fs_length(fd);
    char last = '\n';
    if (length > 0) {
        const int reader = fs_open_read(path);
        if (reader < 0 || fs_read_at(reader, length - 1, &last, 1) != 1) last = '\0';
        fs_close(reader);
    }
    if (last != '\n') bytes += CUT_LINE_END;
    bytes += record;
    const bool written = fs_write_all(fd, bytes.data(), bytes.size()) == bytes.size() && fs_sync(fd);
    fs_close(fd);
    return written ? 1 : 0;
}

}  // namespace

// Letters are lowered, so "Bob" and "bob" share one file. Since just letters, digits and '_' pass,
// a name can bring neither '/' nor '.' into the path. On every refusal path is left empty.
bool history_file_path(const char* keys_folder, const char* partner, char* path) {
    path[0] = '\0';
    const std::size_t length = std::strlen(partner);
    if (length == 0 || length > static_cast<std::size_t>(MAX_USER_NAME_LEN)) return false;
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
        char c = partner[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
        name += c;
    }
    const int written = std::snprintf(path, HISTORY_PATH_CAP + 1, "%s%s%s.txt", keys_folder, HISTORY_FOLDER_NAME,
                                      name.c_str());
    // snprintf gives the length it wanted, so a path that was cut is noticed here and not used.
    if (written < 0 || static_cast<std::size_t>(written) > HISTORY_PATH_CAP) {
        path[0] = '\0';
        return false;
    }
    return true;
}

int history_file_fingerprint(const char* path, char* fingerprint) {
    fingerprint[0] = '\0';
    const int fd = fs_open_read(path);
    // 0 means that nothing is there, -1 that something is but cannot be opened.
    // history_append_record creates a file on 0 alone, so an unreadable history is not replaced by
    // a new one.
    if (fd < 0) return fs_exists(path) ? -1 : 0;
    std::string line;
    const bool ok = read_first_line(fd, &line, std::strlen(HISTORY_FIRST_LINE_START) + HISTORY_FINGERPRINT_DIGITS) &&
                    fingerprint_of_line(line, fingerprint);
    fs_close(fd);
    return ok ? 1 : -1;
}

int history_append_record(const char* path, const char* fingerprint, char kind, const char* envelope,
                          const char* state) {
    if ((kind != HISTORY_OWN && kind != HISTORY_PARTNER) || !is_b16(envelope, std::strlen(envelope))) return 0;
    if (state != nullptr && !is_state_word(state, std::strlen(state))) return 0;
    std::string record = record_line(kind, envelope);
    if (state != nullptr) {
        char id[HISTORY_RECORD_ID_DIGITS + 1];
        history_record_id(kind, envelope, id);
        record += state_line(id, state);
    }
    // keys/history/ beside the file: the path ends in history/NAME.txt.
    std::string folder(path);
    folder.erase(folder.rfind('/') + 1);
    if (!fs_make_folder(folder.c_str(), 0700)) return 0;

    char recorded[HISTORY_FINGERPRINT_DIGITS + 1];
    const int found = history_file_fingerprint(path, recorded);
    if (found == 0) return create_with_record(path, first_line(fingerprint) + record);
    if (found < 0) return 0;
    return append_to_file(path, record);
}

int history_append_state(const char* path, const char* id, const char* state) {
    if (!is_b16(id, std::strlen(id)) || std::strlen(id) != HISTORY_RECORD_ID_DIGITS ||
        !is_state_word(state, std::strlen(state))) {
        return 0;
    }
    char recorded[HISTORY_FINGERPRINT_DIGITS + 1];
    if (history_file_fingerprint(path, recorded) != 1) return 0;
    return append_to_file(path, state_line(id, state));
}

void history_record_id(char kind, const char* envelope, char* id) {
    std::string part;
    part += kind;
    part += ' ';
    part += envelope;
    record_check(part.data(), part.size(), id);
}

int history_read_newest_first(const char* path, char* buffer, std::size_t capacity,
                              bool (*take)(char kind, const char* envelope, const char* state, void* context),
                              void* context) {
    const int fd = fs_open_read(path);
    if (fd < 0) return -1;
    std::string first;
    char fingerprint[HISTORY_FINGERPRINT_DIGITS + 1];
    if (!read_first_line(fd, &first, std::strlen(HISTORY_FIRST_LINE_START) + HISTORY_FINGERPRINT_DIGITS) ||
        !fingerprint_of_line(first, fingerprint)) {
        fs_close(fd);
        return -1;
    }
    // Where each whole line after the first begins and ends; a last line without its '\n' is
    // what a crash mid-append leaves, and is left out.
    std::vector<std::pair<std::int64_t, std::int64_t>> lines;
    std::vector<char> chunk(READ_CHUNK);
    std::int64_t offset = static_cast<std::int64_t>(first.size()) + 1;
    std::int64_t line_start = offset;
    for (;;) {
        const std::int64_t got = fs_read_at(fd, offset, chunk.data(), chunk.size());
        if (got < 0) {
            fs_close(fd);
            return -1;
        }
        if (got == 0) break;
        for (std::int64_t i = 0; i < got; ++i) {
            if (chunk[static_cast<std::size_t>(i)] != '\n') continue;
            lines.emplace_back(line_start, offset + i);
            line_start = offset + i + 1;
        }
        offset += got;
    }
    int damaged = 0;
    // The newest state of each of the user's messages, by record id: read before the message,
    // since the states follow it in the file.
    std::map<std::string, std::string> states;
    for (auto at = lines.rbegin(); at != lines.rend(); ++at) {
        const auto length = static_cast<std::size_t>(at->second - at->first);
        char end = 0;
        if (length > 0 && fs_read_at(fd, at->second - 1, &end, 1) == 1 && end == CUT_LINE_END[0]) continue;
        char kind = 0;
        std::size_t envelope_length = 0;
        std::size_t state_length = 0;
        const bool read = length <= capacity + HISTORY_RECORD_OVERHEAD &&
                          fs_read_at(fd, at->first, buffer, length) == static_cast<std::int64_t>(length);
        if (read && parse_state(buffer, length, &state_length)) {
            states.emplace(std::string(buffer + 2, CHECK_DIGITS), std::string(buffer + 3 + CHECK_DIGITS, state_length));
            continue;
        }
        if (!read || !parse_record(buffer, length, &kind, &envelope_length)) {
            ++damaged;
            continue;
        }
        const auto state = states.find(std::string(buffer + length - CHECK_DIGITS, CHECK_DIGITS));
        std::memmove(buffer, buffer + 2, envelope_length);
        buffer[envelope_length] = '\0';
        if (!take(kind, buffer, state != states.end() ? state->second.c_str() : nullptr, context)) break;
    }
    fs_close(fd);
    return damaged;
}

bool history_move_aside(const char* path, const char* tag) {
    std::string stem(path);
    if (stem.size() < 4 || stem.compare(stem.size() - 4, 4, ".txt") != 0) return false;
    stem.erase(stem.size() - 4);
    for (int n = 1; n <= 100; ++n) {
        // "bob.txt" with tag "old" becomes "bob.old.txt", then "bob.old.2.txt" and so on. Partner
        // names contain no '.', so such a file cannot be taken for another partner's history.
        const std::string aside = stem + "." + tag + (n == 1 ? "" : "." + std::to_string(n)) + ".txt";
        // fs_replace_file would put the file in the place of an earlier one, so taken names are
        // passed over; after 100 of them the move is refused.
        if (fs_exists(aside.c_str())) continue;
        return fs_replace_file(path, aside.c_str());
    }
    return false;
}

void history_key_fingerprint(const char* key, std::size_t key_length, char* fingerprint) {
    unsigned char hash[FINGERPRINT_BYTES];
    // A one-way hash, so the file can tell which key it belongs to without holding the key.
    // fingerprint needs HISTORY_FINGERPRINT_DIGITS + 1 characters.
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key), key_length,
                       reinterpret_cast<const unsigned char*>(FINGERPRINT_KEY), std::strlen(FINGERPRINT_KEY));
    to_b16(hash, sizeof hash, fingerprint);
}

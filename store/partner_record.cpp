// The partners' files in keys/partners/ (whether each writes MACs, the envelopes received) and
// the list of partners whose unchecked messages the user accepts (see the header).
#include "store/partner_record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include <sodium.h>

#include "platform/file_system.h"
#include "store/address_book.h"
#include "store/file_utils.h"

namespace {

constexpr const char* FIRST_LINE = "zuvichat partner 1";
constexpr const char* MAC_LINE = "mac";
constexpr const char* SEEN_OPENING = "seen ";
constexpr std::size_t FINGERPRINT_BYTES = ENVELOPE_FINGERPRINT_DIGITS / 2;
// Longer than any line of the file: a longer one is read up to here and passed over.
constexpr std::size_t LINE_LIMIT = 64;
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t SETTING_CAPACITY = 64 * 1024;
constexpr const char* HEX = "0123456789abcdef";

// The engine notes what arrives while the dialog notes a new entry: one writer at a time.
std::mutex g_partner_mutex;

// keys/partners/NAME.txt, NAME lower-cased; empty for a name the address book would not take.
std::string file_of(const char* keys_folder, const char* partner) {
    const std::size_t length = std::strlen(partner);
    // No keys/ folder yet (before start-up made it): no file, and nothing written elsewhere.
    if (keys_folder[0] == '\0' || length == 0 || length > static_cast<std::size_t>(MAX_USER_NAME_LEN)) return "";
    std::string name;
    for (std::size_t i = 0; i < length; ++i) {
        char c = partner[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return "";
        name += c;
    }
    return std::string(keys_folder) + PARTNER_FOLDER_NAME + name + ".txt";
}

// Calls take(line, length) for every whole line of the file at path (none when it cannot be
// read or its first line is not the format's); lines longer than LINE_LIMIT come cut to it.
template <typename Take>
void each_line(const std::string& path, Take take) {
    const int fd = fs_open_read(path.c_str());
    if (fd < 0) return;
    char chunk[READ_CHUNK];
    char line[LINE_LIMIT + 1];
    std::size_t length = 0;
    bool first = true;
    bool readable = true;
    for (std::int64_t offset = 0; readable;) {
        const std::int64_t got = fs_read_at(fd, offset, chunk, sizeof chunk);
        if (got <= 0) break;
        for (std::int64_t i = 0; i < got && readable; ++i) {
            const char c = chunk[static_cast<std::size_t>(i)];
            if (c != '\n') {
                if (length < LINE_LIMIT) line[length] = c;
                ++length;
                continue;
            }
            const std::size_t kept = length < LINE_LIMIT ? length : LINE_LIMIT;
            line[kept] = '\0';
            if (first) {
                readable = length == std::strlen(FIRST_LINE) && std::strcmp(line, FIRST_LINE) == 0;
                first = false;
            } else if (length <= LINE_LIMIT) {
                take(line, kept);
            }
            length = 0;
        }
        offset += got;
    }
    fs_close(fd);
}

// Appends one line, making the folder and the file (with its first line) when missing. The
// caller holds g_partner_mutex.
int append_line(const std::string& path, const std::string& record) {
    std::string folder = path;
    folder.erase(folder.rfind('/') + 1);
    if (!fs_make_folder(folder.c_str(), 0700)) return 0;
    const bool existed = fs_exists(path.c_str());
    const int fd = fs_open_append(path.c_str());
    if (fd < 0) return 0;
    std::string bytes;
    const std::int64_t length = fs_length(fd);
    if (!existed || length == 0) {
        bytes = std::string(FIRST_LINE) + "\n";
    } else {
        char last = '\n';
        const int reader = fs_open_read(path.c_str());
        if (reader < 0 || fs_read_at(reader, length - 1, &last, 1) != 1) last = '\0';
        fs_close(reader);
        if (last != '\n') bytes += '\n';  // ends a line a crash cut short: no record is a prefix of another
    }
    bytes += record + "\n";
    const bool written = fs_write_all(fd, bytes.data(), bytes.size()) == bytes.size() && fs_sync(fd);
    fs_close(fd);
    return written ? 1 : 0;
}

bool is_fingerprint(const char* text) {
    if (std::strlen(text) != ENVELOPE_FINGERPRINT_DIGITS) return false;
    for (const char* at = text; *at != '\0'; ++at) {
        if (!((*at >= '0' && *at <= '9') || (*at >= 'a' && *at <= 'f'))) return false;
    }
    return true;
}

}  // namespace

void envelope_fingerprint(const char* b16, char* fingerprint) {
    unsigned char hash[FINGERPRINT_BYTES];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(b16), std::strlen(b16), nullptr, 0);
    for (std::size_t i = 0; i < sizeof hash; ++i) {
        fingerprint[2 * i] = HEX[hash[i] >> 4];
        fingerprint[2 * i + 1] = HEX[hash[i] & 15];
    }
    fingerprint[ENVELOPE_FINGERPRINT_DIGITS] = '\0';
}

partner_facts partner_facts_of(const char* keys_folder, const char* partner, const char* fingerprint) {
    partner_facts facts;
    const std::string path = file_of(keys_folder, partner);
    if (path.empty()) return facts;
    const std::string seen_line = fingerprint != nullptr ? std::string(SEEN_OPENING) + fingerprint : "";
    std::lock_guard lock(g_partner_mutex);
    each_line(path, [&](const char* line, std::size_t) {
        if (std::strcmp(line, MAC_LINE) == 0) facts.writes_mac = true;
        if (!seen_line.empty() && seen_line == line) facts.seen = true;
    });
    return facts;
}

int partner_note_writes_mac(const char* keys_folder, const char* partner) {
    const std::string path = file_of(keys_folder, partner);
    if (path.empty()) return 0;
    std::lock_guard lock(g_partner_mutex);
    bool known = false;
    each_line(path, [&](const char* line, std::size_t) { known = known || std::strcmp(line, MAC_LINE) == 0; });
    return known ? 1 : append_line(path, MAC_LINE);
}

int partner_note_seen(const char* keys_folder, const char* partner, const char* fingerprint) {
    const std::string path = file_of(keys_folder, partner);
    if (path.empty() || !is_fingerprint(fingerprint)) return 0;
    std::lock_guard lock(g_partner_mutex);
    return append_line(path, std::string(SEEN_OPENING) + fingerprint);
}

bool partner_accepts_unchecked(const char* settings_folder, const char* partner) {
    if (partner[0] == '\0') return false;
    static char content[SETTING_CAPACITY + 1];
    static std::mutex content_mutex;
    std::lock_guard lock(content_mutex);
    content[0] = '\0';
    if (path_exists(ACCEPT_UNCHECKED_FILE, settings_folder) != 1 ||
        read_whole_file(content, ACCEPT_UNCHECKED_FILE, settings_folder, SETTING_CAPACITY) != 0) {
        return false;
    }
    for (const char* line = content; *line != '\0';) {
        const char* end = std::strchr(line, '\n');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        std::size_t first = 0;
        std::size_t last = length;
        while (first < last && (line[first] == ' ' || line[first] == '\t')) ++first;
        while (last > first && (line[last - 1] == ' ' || line[last - 1] == '\t' || line[last - 1] == '\r')) --last;
        if (first < last && line[first] != '#' && last - first == std::strlen(partner) &&
            strncasecmp(line + first, partner, last - first) == 0) {
            return true;
        }
        if (end == nullptr) break;
        line = end + 1;
    }
    return false;
}

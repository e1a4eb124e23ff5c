// The verified-password cache across a graceful restart (see verified_cache_file.h).
//
// The file is text: a first line naming the format, a line "key HEX", then one line per user,
// "NAME PASSWORD_DIGEST_HEX HASH_DIGEST_HEX".
#include "server/verified_cache_file.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "server/hex_text.h"
#include "server/request_parse.h"

namespace {

constexpr const char* FORMAT_LINE = "zuvichat-server verified credentials 1";
// The most load_verified_cache takes into memory: 200 bytes for each entry and for the two header
// lines, plus 64. A larger file is refused unread.
constexpr std::size_t FILE_MAX = 64 + (VERIFIED_CACHE_MAX + 2) * 200;

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        // write may take only a part, so each round goes on from done. An interrupted call is
        // repeated; a result of 0 counts as failure, or the loop might never end.
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string hex_of(const unsigned char* bytes, std::size_t size) {
    return b16_text(std::string_view(reinterpret_cast<const char*>(bytes), size));
}

bool read_digest(const std::string& hex, cache_digest* out) {
    std::string bytes;
    // The length is compared before the copy, so a digest of the wrong size can neither overrun
    // out nor fill it in part.
    if (!decode_hex(hex, &bytes) || bytes.size() != out->size()) return false;
    std::memcpy(out->data(), bytes.data(), out->size());
    sodium_memzero(bytes.data(), bytes.size());
    return true;
}

// The file's key and entries, or false for a text not in the file's form.
bool parse(const std::string& text, unsigned char* key, std::unordered_map<std::string, verified_entry>* out) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != FORMAT_LINE) return false;
    if (!std::getline(in, line) || line.compare(0, 4, "key ") != 0) return false;
    std::string key_bytes;
    // The outcome is kept in key_ok instead of returning at once, so that the decoded key and its
    // hex line are wiped on failure too.
    bool key_ok = decode_hex(line.substr(4), &key_bytes) && key_bytes.size() == CACHE_KEY_BYTES;
    if (key_ok) std::memcpy(key, key_bytes.data(), CACHE_KEY_BYTES);
    sodium_memzero(key_bytes.data(), key_bytes.size());
    sodium_memzero(line.data(), line.size());
    if (!key_ok) return false;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, password_hex, hash_hex, extra;
        verified_entry entry;
        // A line must hold exactly three fields, so a fourth one fails it. One bad line rejects
        // the whole file, and so does one more line once the map holds VERIFIED_CACHE_MAX names. A
        // name that comes twice keeps its later digests.
        if (!(fields >> name >> password_hex >> hash_hex) || (fields >> extra) || !is_valid_user_name(name) ||
            !read_digest(password_hex, &entry.password_digest) || !read_digest(hash_hex, &entry.hash_digest) ||
            out->size() >= VERIFIED_CACHE_MAX) {
            return false;
        }
        (*out)[name] = entry;
    }
    // A file with a key and no user lines is valid and gives an empty map.
    return true;
}

}  // namespace

bool save_verified_cache(password_cache* cache, const std::string& path, std::size_t* entries, std::string* error) {
    std::string text = std::string(FORMAT_LINE) + "\nkey " + hex_of(cache->key, sizeof cache->key) + "\n";
    {
        // The lock covers only the copy into text; the slow disk work below runs without it.
        std::lock_guard<std::mutex> lock(cache->mutex);
        *entries = cache->verified.size();
        for (const auto& [name, e] : cache->verified) {
            text += name + " " + hex_of(e.password_digest.data(), e.password_digest.size()) + " " +
                    hex_of(e.hash_digest.data(), e.hash_digest.size()) + "\n";
        }
    }
    // The new file lies in the same directory as path, so the rename stays within one file system
    // and replaces the old file in one step.
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());  // a leftover of a stop that did not finish
    // With O_EXCL the open fails if anything has the name again after the unlink, so the key goes
    // only into a file this call created.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool ok = fd >= 0;
    if (ok) {
        // The umask can take bits from the mode given to open (0277 would leave 0400), so fchmod
        // sets it exactly. The sync comes before the rename, so that path does not name content
        // that is not yet on disk.
        ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
        // close stands first in the condition so that it runs even after a failure; its own error
        // counts as well.
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    }
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        // Without a descriptor this call created nothing, so there is nothing of its own to
        // remove.
        if (fd >= 0) ::unlink(temporary.c_str());
        *entries = 0;
    }
    return ok;
}

bool load_verified_cache(password_cache* cache, const std::string& path, std::size_t* entries, std::string* error) {
    *entries = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) return true;
    if (fd < 0) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        *error = path + " is not a file of this user that only this user may read and write; not used";
        // Whoever could read it may hold its key, and whoever could write it may have chosen its
        // entries: neither is ever of use, so a regular file goes (anything else stays, unread).
        if (S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0) *error += ", removed";
        return false;
    }
    std::string text;
    bool too_large = static_cast<std::size_t>(st.st_size) > FILE_MAX;
    if (!too_large) {
        text.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    ::unlink(path.c_str());  // used once: the key is not left on the disk while the server runs

    unsigned char key[CACHE_KEY_BYTES];
    std::unordered_map<std::string, verified_entry> loaded;
    bool ok = !too_large && parse(text, key, &loaded);
    sodium_memzero(text.data(), text.size());
    if (!ok) {
        sodium_memzero(key, sizeof key);
        *error = path + " is not a cache file of this server version; removed";
        return false;
    }
    std::lock_guard<std::mutex> lock(cache->mutex);
    std::memcpy(cache->key, key, sizeof key);
    sodium_memzero(key, sizeof key);
    cache->verified = std::move(loaded);
    *entries = cache->verified.size();
    return true;
}

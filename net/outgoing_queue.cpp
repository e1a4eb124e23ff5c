// The outgoing queue in memory (a table of messages over one pool of envelope text, oldest
// first) and its copy in settings/.
#include "net/outgoing_queue.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "net/net_state.h"
#include "platform/file_system.h"
#include "state/app_state.h"
#include "store/file_replace.h"
#include "store/file_utils.h"
#include "store/outgoing_file.h"

namespace {

// Keeps messages waiting to be sent in a fixed table, with their envelopes back to back in one
// pool, and mirrors them to a file. Adding, removing and discarding rewrite the file under the
// same lock, while retry times live in memory only. A sender copies the oldest message out, works
// without the lock, and then reports back with its serial through outgoing_remove_oldest or
// outgoing_try_later. The mutex may be taken while chat_mutex is held, as mark_oldest_message does
// through outgoing_count, so code holding it must not take chat_mutex.
struct queued_message {
    std::uint64_t serial;
    std::size_t offset;  // of its envelope in the pool
    std::size_t length;
    char partner[SETTINGS_TEXT_CAP + 1];
};

// A whole file: its first line, and per message the b16 name, a blank, the envelope, CR LF.
constexpr std::size_t FILE_TEXT_CAPACITY =
    OUTGOING_QUEUE_BYTES + OUTGOING_QUEUE_MESSAGES * (2 * SETTINGS_TEXT_CAP + 3) + 100;

// messages[0] is the oldest, and its envelope starts at offset 0 of the pool. used is the sum of
// all lengths and the offset for the next envelope. The two oldest_ fields describe messages[0]
// only.
struct queue_state {
    std::mutex mutex;
    queued_message messages[OUTGOING_QUEUE_MESSAGES];
    int count = 0;
    char pool[OUTGOING_QUEUE_BYTES + 1];
    std::size_t used = 0;
    std::uint64_t next_serial = 1;
    int oldest_failures = 0;
    long long oldest_due_ms = 0;
    int file_written = 1;
    char file_text[FILE_TEXT_CAPACITY + 1];
    char load_partner[SETTINGS_TEXT_CAP + 1];
    char load_envelope[CHATMSG_CAPACITY + 1];
};

queue_state g_queue;

// A steady clock keeps retry pauses unaffected by changes to the system time.
long long clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Fails when no settings folder is set or the path would be cut short. capacity counts the
// terminator here, unlike in outgoing_oldest.
bool file_path(char* path, std::size_t capacity, const char* suffix) {
    const int length = std::snprintf(path, capacity, "%s%s%s", g_app.g_settings_dir, OUTGOING_FILE_NAME, suffix);
    return g_app.g_settings_dir[0] != '\0' && length > 0 && static_cast<std::size_t>(length) < capacity;
}

// Caller holds the lock. An empty queue leaves no file behind.
void write_file() {
    char path[LONG_PATH_CAP + 1];
    if (!file_path(path, sizeof path, "")) {
        g_queue.file_written = 0;
        return;
    }
    if (g_queue.count == 0) {
        fs_delete_file(path);
        g_queue.file_written = path_exists(path, "") == -1 ? 1 : 0;
        return;
    }
    std::size_t length = std::strlen(OUTGOING_FILE_FIRST_LINE);
    std::memcpy(g_queue.file_text, OUTGOING_FILE_FIRST_LINE, length + 1);
    for (int i = 0; i < g_queue.count; ++i) {
        const queued_message& m = g_queue.messages[i];
        // The envelope is read in place: terminate it for the copy, then restore the byte.
        char* end = g_queue.pool + m.offset + m.length;
        const char saved = *end;
        *end = '\0';
        length = append_outgoing_line(g_queue.file_text, length, FILE_TEXT_CAPACITY, m.partner, g_queue.pool + m.offset);
        *end = saved;
        // A line that does not fit stops the writing before the file on disk is touched. The
        // messages stay queued in memory, and file_written reports the difference.
        if (length == 0) {
            g_queue.file_written = 0;
            return;
        }
    }
    g_queue.file_written = replace_text_file(path, g_queue.file_text) >= 0 ? 1 : 0;
}

// Caller holds the lock.
int add_locked(const char* partner, const char* envelope) {
    const std::size_t length = std::strlen(envelope);
    // used never exceeds the pool size, so the subtraction cannot wrap around.
    if (g_queue.count >= OUTGOING_QUEUE_MESSAGES || length > OUTGOING_QUEUE_BYTES - g_queue.used ||
        std::strlen(partner) > SETTINGS_TEXT_CAP) {
        return 0;
    }
    queued_message& m = g_queue.messages[g_queue.count];
    m.serial = g_queue.next_serial++;
    m.offset = g_queue.used;
    m.length = length;
    std::memcpy(m.partner, partner, std::strlen(partner) + 1);
    std::memcpy(g_queue.pool + g_queue.used, envelope, length);
    g_queue.used += length;
    g_queue.pool[g_queue.used] = '\0';
    // The new message becomes the oldest, so it must not inherit the failures or pause of an
    // earlier one.
    if (g_queue.count == 0) {
        g_queue.oldest_failures = 0;
        g_queue.oldest_due_ms = 0;
    }
    ++g_queue.count;
    return 1;
}

// Runs inside outgoing_load, which already holds the mutex and is parsing file_text. Going through
// outgoing_add would lock twice and overwrite that text. A refused message is noticed afterwards
// by the count.
void take_loaded(const char* partner, const char* envelope, void*) { add_locked(partner, envelope); }

}  // namespace

int outgoing_add(const char* partner, const char* envelope) {
    std::lock_guard lock(g_queue.mutex);
    if (add_locked(partner, envelope) == 0) return 0;
    write_file();
    return 1;
}

int outgoing_count() {
    std::lock_guard lock(g_queue.mutex);
    return g_queue.count;
}

// Copies rather than lending pointers, because the pool shifts on removal. Both buffers need one
// byte beyond their capacity, and a longer text is cut.
int outgoing_oldest(char* partner, std::size_t partner_capacity, char* envelope, std::size_t envelope_capacity,
                    std::uint64_t* serial) {
    std::lock_guard lock(g_queue.mutex);
    if (g_queue.count == 0) return 0;
    const queued_message& m = g_queue.messages[0];
    std::snprintf(partner, partner_capacity + 1, "%s", m.partner);
    const std::size_t take = m.length < envelope_capacity ? m.length : envelope_capacity;
    std::memcpy(envelope, g_queue.pool + m.offset, take);
    envelope[take] = '\0';
    *serial = m.serial;
    return 1;
}

int outgoing_holds(const char* envelope) {
    const std::size_t length = std::strlen(envelope);
    std::lock_guard lock(g_queue.mutex);
    for (int i = 0; i < g_queue.count; ++i) {
        const queued_message& m = g_queue.messages[i];
        if (m.length == length && std::memcmp(g_queue.pool + m.offset, envelope, length) == 0) return 1;
    }
    return 0;
}

int outgoing_remove_oldest(std::uint64_t serial) {
    std::lock_guard lock(g_queue.mutex);
    // The queue may have been discarded and refilled during the sending. If serial 7 was sent but
    // the oldest is now 8, nothing is removed.
    if (g_queue.count == 0 || g_queue.messages[0].serial != serial) return 0;
    const std::size_t gone = g_queue.messages[0].length;
    // With lengths 100, 60 and 40, removing the first moves 101 bytes including the terminator,
    // used drops from 200 to 100, and offsets 100 and 160 become 0 and 60.
    std::memmove(g_queue.pool, g_queue.pool + gone, g_queue.used - gone + 1);
    g_queue.used -= gone;
    std::memmove(&g_queue.messages[0], &g_queue.messages[1], sizeof(queued_message) * static_cast<std::size_t>(g_queue.count - 1));
    --g_queue.count;
    for (int i = 0; i < g_queue.count; ++i) g_queue.messages[i].offset -= gone;
    g_queue.oldest_failures = 0;
    g_queue.oldest_due_ms = 0;
    write_file();
    return 1;
}

int outgoing_partner_at(int index, char* partner, std::size_t capacity) {
    std::lock_guard lock(g_queue.mutex);
    if (index < 0 || index >= g_queue.count) return 0;
    std::snprintf(partner, capacity + 1, "%s", g_queue.messages[index].partner);
    return 1;
}

int outgoing_oldest_failures() {
    std::lock_guard lock(g_queue.mutex);
    return g_queue.oldest_failures;
}

// A failure at clock 50000 with a pause of 1000 makes the message due from 51000. Later messages
// wait behind it, since only the oldest is ever handed out.
void outgoing_try_later(std::uint64_t serial, int pause_ms) {
    std::lock_guard lock(g_queue.mutex);
    if (g_queue.count == 0 || g_queue.messages[0].serial != serial) return;
    ++g_queue.oldest_failures;
    g_queue.oldest_due_ms = clock_ms() + pause_ms;
}

int outgoing_oldest_due() {
    std::lock_guard lock(g_queue.mutex);
    return g_queue.count > 0 && clock_ms() >= g_queue.oldest_due_ms ? 1 : 0;
}

// The failure count and due time are left alone; add_locked clears them when the next message
// enters the empty queue.
void outgoing_discard_all() {
    std::lock_guard lock(g_queue.mutex);
    g_queue.count = 0;
    g_queue.used = 0;
    g_queue.pool[0] = '\0';
    write_file();
}

// Expects an empty queue, since the count is compared with the number parsed. Gives 0 when there
// is no file or no usable path, and -1 when the file could not be read or accepted.
int outgoing_load() {
    std::lock_guard lock(g_queue.mutex);
    char path[LONG_PATH_CAP + 1];
    if (!file_path(path, sizeof path, "")) return 0;
    if (path_exists(path, "") == -1) return 0;
    const int read = read_whole_file(g_queue.file_text, path, "", FILE_TEXT_CAPACITY);
    int loaded = -1;
    if (read == 0) {
        loaded = parse_outgoing_file(g_queue.file_text, g_queue.load_partner, SETTINGS_TEXT_CAP, g_queue.load_envelope,
                                     CHATMSG_CAPACITY, take_loaded, nullptr);
    }
    // The second test catches messages add_locked refused: 5 parsed but 4 stored empties the queue
    // rather than keeping a part of it.
    if (loaded > OUTGOING_QUEUE_MESSAGES || (loaded > 0 && g_queue.count != loaded)) {
        // More than the queue holds: not a file this program wrote.
        g_queue.count = 0;
        g_queue.used = 0;
        loaded = -1;
    }
    // Moved to another name, the rejected file is out of the way of the next write_file, which
    // would replace or delete it.
    if (loaded < 0) {
        char aside[LONG_PATH_CAP + 1];
        if (file_path(aside, sizeof aside, ".damaged")) fs_replace_file(path, aside);
    }
    return loaded;
}

int outgoing_file_written() {
    std::lock_guard lock(g_queue.mutex);
    return g_queue.file_written;
}

// Leaves the saved file untouched, so outgoing_load can still bring the messages back. next_serial
// keeps running, so a serial from before the reset matches no later message.
void reset_outgoing_queue() {
    std::lock_guard lock(g_queue.mutex);
    g_queue.count = 0;
    g_queue.used = 0;
    g_queue.pool[0] = '\0';
    g_queue.oldest_failures = 0;
    g_queue.oldest_due_ms = 0;
    g_queue.file_written = 1;
}

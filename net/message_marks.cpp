// The headings of the user's own messages and their marks, kept in g_chat_log.
#include "net/message_marks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "net/outgoing_queue.h"
#include "state/app_state.h"
#include "state/text_utils.h"

namespace {

constexpr const char* OWN_HEADING = "=== ME ===  [";
constexpr const char* WAITING_PREFIXES[] = {"waiting]", "sending]", "not sent yet:"};

// Keeps only the second half of the conversation when `adding` more characters would not fit.
void make_room(std::size_t adding) {
    const std::size_t length = std::strlen(g_app.g_chat_log);
    if (length + adding <= CHAT_LOG_CAPACITY) return;
    const std::size_t half = length / 2;
    std::memmove(g_app.g_chat_log, g_app.g_chat_log + half, length - half + 1);
}

// The start of the first waiting mark's text (after "[") at or after from, or nullptr.
char* next_waiting_mark(char* from) {
    const std::size_t heading = std::strlen(OWN_HEADING);
    for (char* at = from; (at = std::strstr(at, OWN_HEADING)) != nullptr; at += heading) {
        // A heading begins a line.
        if (at != g_app.g_chat_log && at[-1] != '\n') continue;
        char* mark = at + heading;
        for (const char* prefix : WAITING_PREFIXES) {
            if (std::strncmp(mark, prefix, std::strlen(prefix)) == 0) return mark;
        }
    }
    return nullptr;
}

// The start of the mark text of every own heading whose mark is exactly `mark`, oldest first,
// into out (at most max); gives how many were found in all.
int find_marks(const char* mark, char** out, int max) {
    const std::size_t heading = std::strlen(OWN_HEADING);
    const std::size_t length = std::strlen(mark);
    int found = 0;
    for (char* at = g_app.g_chat_log; (at = std::strstr(at, OWN_HEADING)) != nullptr; at += heading) {
        if (at != g_app.g_chat_log && at[-1] != '\n') continue;
        char* text = at + heading;
        if (std::strncmp(text, mark, length) != 0 || text[length] != ']') continue;
        if (found < max) out[found] = text;
        ++found;
    }
    return found;
}

// FNV-1a over the message shown under the heading whose mark text starts at mark: its lines up
// to the next heading or the end, without the line break before that heading.
std::uint64_t fingerprint_after(const char* mark) {
    const char* line_end = std::strchr(mark, '\n');
    if (line_end == nullptr) return 0;
    const char* text = line_end + 1;
    const char* next = std::strstr(text, "\n=== ");
    const char* end = next != nullptr ? next : text + std::strlen(text);
    while (end > text && (end[-1] == '\r' || end[-1] == '\n')) --end;
    std::uint64_t hash = 14695981039346656037ULL;
    for (const char* at = text; at < end; ++at) {
        hash ^= static_cast<unsigned char>(*at);
        hash *= 1099511628211ULL;
    }
    return hash;
}

// Every sent mark, oldest first; gives how many (at most CHAT_LOG_CAPACITY / 16 are kept,
// more than a conversation of headings can hold).
constexpr int SENT_MARKS_MAX = static_cast<int>(CHAT_LOG_CAPACITY / 16);
int all_sent_marks(char** out) { return find_marks(MARK_SENT, out, SENT_MARKS_MAX); }

bool looks_like_heading(const char* line) { return std::strncmp(line, "=== ", 4) == 0; }

// Room for the text as shown: "> " more for each line that would look like a heading, quoted
// as a partner's such line is.
std::size_t shown_length(const char* text) {
    std::size_t length = std::strlen(text);
    bool line_start = true;
    for (const char* at = text; *at != '\0'; ++at) {
        if (line_start && looks_like_heading(at)) length += 2;
        line_start = *at == '\n';
    }
    return length;
}

}  // namespace

void format_retry_mark(char* mark, const char* reason) {
    std::snprintf(mark, MARK_CAPACITY + 1, "not sent yet: %s, retrying", reason);
}

void format_refused_mark(char* mark, const char* reason) {
    std::snprintf(mark, MARK_CAPACITY + 1, "not sent: %s", reason);
}

void append_own_message(const char* text) {
    char heading[64];
    std::snprintf(heading, sizeof heading, "\r\n%s%s]\r\n", OWN_HEADING, MARK_WAITING);
    make_room(std::strlen(heading) + shown_length(text));
    append_bounded(g_app.g_chat_log, heading, CHAT_LOG_CAPACITY);
    std::size_t length = std::strlen(g_app.g_chat_log);
    bool line_start = true;
    for (const char* at = text; *at != '\0' && length < CHAT_LOG_CAPACITY; ++at) {
        if (line_start && looks_like_heading(at) && length + 2 < CHAT_LOG_CAPACITY) {
            g_app.g_chat_log[length++] = '>';
            g_app.g_chat_log[length++] = ' ';
        }
        if (length < CHAT_LOG_CAPACITY) g_app.g_chat_log[length++] = *at;
        line_start = *at == '\n';
    }
    g_app.g_chat_log[length] = '\0';
}

int count_waiting_marks() {
    int count = 0;
    for (char* at = next_waiting_mark(g_app.g_chat_log); at != nullptr; at = next_waiting_mark(at)) ++count;
    return count;
}

namespace {

// Puts mark in place of the mark text at `at` (which ends at its ']'), when it fits.
bool replace_mark(char* at, const char* mark) {
    const char* end = std::strchr(at, ']');
    if (end == nullptr) return false;
    const std::size_t old_length = static_cast<std::size_t>(end - at);
    const std::size_t new_length = std::strlen(mark);
    if (std::strlen(g_app.g_chat_log) + new_length > CHAT_LOG_CAPACITY + old_length) return false;
    std::memmove(at + new_length, at + old_length, std::strlen(at + old_length) + 1);
    std::memcpy(at, mark, new_length);
    return true;
}

}  // namespace

void mark_every_waiting_message(const char* mark) {
    for (char* at = next_waiting_mark(g_app.g_chat_log); at != nullptr; at = next_waiting_mark(at)) {
        if (!replace_mark(at, mark)) return;
    }
}

int mark_oldest_message(const char* mark) {
    if (count_waiting_marks() != outgoing_count()) return 0;
    char* at = next_waiting_mark(g_app.g_chat_log);
    if (at == nullptr || std::strchr(at, ']') == nullptr) return 0;
    std::size_t old_length = static_cast<std::size_t>(std::strchr(at, ']') - at);
    const std::size_t new_length = std::strlen(mark);
    if (new_length > old_length) {
        const std::size_t before = std::strlen(g_app.g_chat_log);
        make_room(new_length - old_length);
        if (std::strlen(g_app.g_chat_log) != before) {
            // Halved: the heading moved, and may be gone with the first half.
            if (count_waiting_marks() != outgoing_count()) return 0;
            at = next_waiting_mark(g_app.g_chat_log);
            if (at == nullptr || std::strchr(at, ']') == nullptr) return 0;
            old_length = static_cast<std::size_t>(std::strchr(at, ']') - at);
        }
        if (std::strlen(g_app.g_chat_log) + new_length - old_length > CHAT_LOG_CAPACITY) return 0;
    }
    std::memmove(at + new_length, at + old_length, std::strlen(at + old_length) + 1);
    std::memcpy(at, mark, new_length);
    return 1;
}

// The marks' places are kept in static storage, guarded by chat_mutex as the conversation is.
int newest_sent_fingerprints(std::uint64_t* out, int max) {
    static char* marks[SENT_MARKS_MAX];
    const int count = std::min(all_sent_marks(marks), SENT_MARKS_MAX);
    for (int i = 0; i < count && i < max; ++i) out[i] = fingerprint_after(marks[count - 1 - i]);
    return count;
}

int mark_sent_message(int from_end, std::uint64_t fingerprint, const char* mark) {
    static char* marks[SENT_MARKS_MAX];
    const int count = std::min(all_sent_marks(marks), SENT_MARKS_MAX);
    if (from_end < 0 || from_end >= count) return 0;
    char* at = marks[count - 1 - from_end];
    if (fingerprint_after(at) != fingerprint) return 0;
    return replace_mark(at, mark) ? 1 : 0;
}

// The sent messages waiting to be reported delivered, matched to their headings.
#include "net/awaiting_delivery.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "net/message_marks.h"

namespace {

struct awaiting {
    std::string partner;
    std::int64_t id = 0;
    std::uint64_t fingerprint = 0;
    std::string history_id;
};

std::deque<awaiting> g_awaiting;  // oldest first; guarded by g_app.chat_mutex
std::size_t g_turn = 0;           // which partner the next check asks about

// Keeps only the messages whose headings are still sent marks: walking from the newest, each
// message takes the next sent mark from the newest when the fingerprints agree, and is gone
// otherwise. Gives, for each message left (oldest first), its mark's place from the newest.
std::vector<int> match_marks() {
    static std::uint64_t fingerprints[AWAITING_DELIVERY_MAX];
    const int marks = std::min(newest_sent_fingerprints(fingerprints, AWAITING_DELIVERY_MAX), AWAITING_DELIVERY_MAX);
    std::deque<awaiting> kept;
    std::vector<int> places;
    int next = 0;
    for (auto it = g_awaiting.rbegin(); it != g_awaiting.rend(); ++it) {
        if (next < marks && fingerprints[next] == it->fingerprint) {
            kept.push_front(*it);
            places.insert(places.begin(), next);
            ++next;
        }
    }
    g_awaiting.swap(kept);
    return places;
}

}  // namespace

void awaiting_delivery_add(const char* partner, std::int64_t id, const char* history_id) {
    std::uint64_t fingerprint = 0;
    if (newest_sent_fingerprints(&fingerprint, 1) == 0) return;
    // The server knows names in lower case, and a task may have lower-cased the partner's name
    // between two messages: one partner, one name.
    std::string name = partner;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    g_awaiting.push_back(awaiting{name, id, fingerprint, history_id});
    while (g_awaiting.size() > static_cast<std::size_t>(AWAITING_DELIVERY_MAX)) g_awaiting.pop_front();
}

bool next_delivered_question(delivered_question* out) {
    match_marks();
    std::vector<std::string> partners;
    for (const awaiting& a : g_awaiting) {
        if (a.id > 0 && std::find(partners.begin(), partners.end(), a.partner) == partners.end()) {
            partners.push_back(a.partner);
        }
    }
    if (partners.empty()) return false;
    out->partner = partners[g_turn++ % partners.size()];
    out->ids.clear();
    for (const awaiting& a : g_awaiting) {
        if (a.id > 0 && a.partner == out->partner && out->ids.size() < static_cast<std::size_t>(DELIVERED_CHECK_IDS)) {
            out->ids.push_back(a.id);
        }
    }
    return true;
}

int note_delivered(const std::string& partner, const std::vector<std::int64_t>& ids,
                   std::vector<std::string>* history_ids) {
    std::vector<int> places = match_marks();
    int changed = 0;
    // Oldest first: marking a heading moves only the older marks' places from the newest.
    std::deque<awaiting> kept;
    for (std::size_t i = 0; i < g_awaiting.size(); ++i) {
        const awaiting& a = g_awaiting[i];
        const bool reported = a.id > 0 && a.partner == partner && std::find(ids.begin(), ids.end(), a.id) != ids.end();
        if (reported && mark_sent_message(places[i], a.fingerprint, MARK_DELIVERED) == 1) {
            ++changed;
            if (history_ids != nullptr && !a.history_id.empty()) history_ids->push_back(a.history_id);
        } else {
            kept.push_back(a);
        }
    }
    g_awaiting.swap(kept);
    return changed;
}

int awaiting_delivery_any() {
    for (const awaiting& a : g_awaiting) {
        if (a.id > 0) return 1;
    }
    return 0;
}

void reset_awaiting_delivery() {
    g_awaiting.clear();
    g_turn = 0;
}

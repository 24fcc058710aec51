/*
 * Parses tracker text into tiers for the task's list, and tells whether a tier is active. A plain
 * piece opens a tier and a piece starting with "|" joins the tier before it: "a", "|b", "c" become
 * {a, b} and {c}.
 */
#include "core/services/interface_tracker_client_callback.h"

#include "core/common/string_utils.h"
#include "core/common/url_value.h"
#include "core/services/tracker_client.h"
#include "core/services/tracker_client_list.h"

#include <algorithm>

namespace Core_TrackerClient {

InterfaceTrackerClientCallback::~InterfaceTrackerClientCallback() { delete list_; }

bool InterfaceTrackerClientCallback::is_active_in_tracker() const {
    if (list_ == nullptr) return false;
    const std::vector<TrackerClient*>& tiers = list_->tiers();
    // With no tiers this is false.
    return std::any_of(tiers.begin(), tiers.end(), [](const TrackerClient* t) { return t->active_in_tracker; });
}

bool InterfaceTrackerClientCallback::set_trackers_from_text(const std::wstring& text, bool dht_enabled,
                                                            bool is_private, const std::wstring& separators) {
    tracker_tiers_t tiers;
    std::size_t begin = 0;
    // The "<=" admits one last pass with begin at the text's end; it yields an empty piece, which
    // is skipped, and then begin passes the size and the loop ends.
    while (begin <= text.size()) {
        std::size_t end = text.find_first_of(separators, begin);
        if (end == std::wstring::npos) end = text.size();
        std::wstring piece = text.substr(begin, end - begin);
        begin = end + 1;
        Core_Common::trim(piece, L" \r\n\t");
        // Lines end in "\r\n", both separators: the empty piece between them
        // is no tier, or the backups on the next lines would leave their
        // tier for an empty one.
        if (piece.empty()) continue;
        const bool backup = piece.front() == L'|';
        if (backup) {
            piece.erase(0, 1);
            Core_Common::trim(piece, L" \r\n\t");
        }
        std::string url;
        Core_Common::url_escape(url, piece);
        // A backup with no tier before it opens its own, so back() below never meets an empty
        // vector.
        if (!backup || tiers.empty()) tiers.emplace_back();
        tiers.back().push_back(url);
    }
    // Without a list the parsed tiers are dropped.
    if (list_ == nullptr) return false;
    return list_->set_trackers(dht_enabled, is_private, tiers);
}

}  // namespace Core_TrackerClient

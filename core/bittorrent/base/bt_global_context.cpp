/*
 * Owns the one process-wide context and answers questions about it, then recognises and builds the
 * names of padding files. Callers hold plain pointers or references into the context, which
 * replacing or destroying it leaves dangling. While none exists, options fall back to defaults and
 * the peer id to zeros.
 */
#include "core/bittorrent/base/bt_global_context.h"

#include "core/common/random_source.h"
#include "core/common/string_utils.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

namespace Core_BitTorrent {

namespace {

std::unique_ptr<bt_global_context_t> g_context;

// A code's position is the number stored in refused_clients, so the order must match
// client_family_enum.
constexpr const char* client_codes[] = {"qm", "bs", "fg", "of", "qq", "ut", "az", "xl", "un"};
constexpr std::size_t max_refused_pieces = 10;

}  // namespace

bt_global_context_t::bt_global_context_t() {
    Core_Common::random_bytes(reinterpret_cast<char*>(peer_id), sizeof peer_id);
    Core_Common::random_bytes(reinterpret_cast<char*>(alt_peer_id), sizeof alt_peer_id);
}

bt_global_context_t* global_context() { return g_context.get(); }

bt_global_context_t* create_global_context() {
    // The old context is gone before the new one is built, so global_context() returns null in
    // between.
    g_context.reset();
    g_context = std::make_unique<bt_global_context_t>();
    return g_context.get();
}

void destroy_global_context() { g_context.reset(); }

const bt_global_context_t& global_options() {
    if (const bt_global_context_t* context = g_context.get()) return *context;
    // Built once, on the first call that finds no context; its peer ids are random too, which is
    // why current_peer_id() does not read them from here.
    static const bt_global_context_t defaults;
    return defaults;
}

const std::uint8_t* current_peer_id() {
    static const std::uint8_t no_peer_id[20] = {};
    const bt_global_context_t* context = g_context.get();
    if (!context) return no_peer_id;
    return context->bt.use_alt_peer_id ? context->alt_peer_id : context->peer_id;
}

void set_refused_clients(bt_global_context_t& context, std::string text) {
    context.refused_clients.clear();
    if (text.empty()) return;
    std::vector<std::string> pieces;
    Core_Common::split(text, ",", pieces);
    // The limit counts pieces, not matches: unknown codes use up places too. "ut,xl" stores 5 and
    // 7.
    const std::size_t count = std::min(pieces.size(), max_refused_pieces);
    for (std::size_t i = 0; i < count; ++i) {
        for (int code = 0; code < static_cast<int>(std::size(client_codes)); ++code) {
            if (pieces[i] == client_codes[code]) {
                context.refused_clients.insert(code);
                break;
            }
        }
    }
}

namespace {

const std::wstring padding_prefix = L"_____padding_file_";
const std::wstring padding_entry_end = L"_____";

}  // namespace

bool is_padding_file_name(const std::wstring& name) {
    // The prefix has 18 characters, so at least one more must follow it.
    return name.size() >= 19 && name.compare(0, padding_prefix.size(), padding_prefix) == 0;
}

std::wstring padding_entry_name(unsigned count) { return padding_prefix + std::to_wstring(count) + padding_entry_end; }

bool is_padding_entry_name(const std::wstring& name) {
    const std::size_t fixed = padding_prefix.size() + padding_entry_end.size();
    // Prefix and ending take 18 + 5 = 23 characters, so a name needs 24 or more. This keeps the
    // two from overlapping and rejects an empty count, which all_of below would accept.
    if (name.size() <= fixed || name.compare(0, padding_prefix.size(), padding_prefix) != 0 ||
        name.compare(name.size() - padding_entry_end.size(), padding_entry_end.size(), padding_entry_end) != 0) {
        return false;
    }
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(padding_prefix.size()),
                       name.end() - static_cast<std::ptrdiff_t>(padding_entry_end.size()),
                       [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

bool is_padding_attribute(const std::string& attr) { return attr.find('p') != std::string::npos; }

}  // namespace Core_BitTorrent

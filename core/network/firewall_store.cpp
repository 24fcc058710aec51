#include "core/network/firewall_store.h"

namespace Core_UPNP {

namespace {

// Linux has no per-program firewall authorisation to ask or change.
class NoFirewallStore : public FirewallStore {
public:
    entry_t lookup(const std::wstring&) override { return {}; }
    void add(const std::wstring&, const std::wstring&) override {}
};

FirewallStore* g_store = nullptr;

}  // namespace

FirewallStore& firewall_store() {
    static NoFirewallStore none;
    return g_store != nullptr ? *g_store : none;
}

void set_firewall_store(FirewallStore* store) { g_store = store; }

}  // namespace Core_UPNP

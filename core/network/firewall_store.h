#pragma once
// Where the program registers itself as an application the firewall lets
// through. Linux firewalls work per port, not per program, so the store the
// program uses keeps nothing: nothing is ever registered and adding does
// nothing. The registration logic above it (added only when not already
// present and enabled, never without a name) stays the same for any store.
#include <string>

namespace Core_UPNP {

class FirewallStore {
public:
    struct entry_t {
        bool present = false;
        bool enabled = false;
    };

    virtual ~FirewallStore() = default;
    // The registration of the program at this executable path.
    virtual entry_t lookup(const std::wstring& path) = 0;
    // Registers the program under its name, enabled. Failures are silent.
    virtual void add(const std::wstring& path, const std::wstring& name) = 0;
};

// The store registrations go to: the one set by set_firewall_store, else one
// that holds no registration and takes none.
FirewallStore& firewall_store();
// Replaces the store (null: back to the program's own); for tests.
void set_firewall_store(FirewallStore* store);

}  // namespace Core_UPNP

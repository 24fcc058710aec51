#pragma once
// Holds the module host for the life of the program (one at a time; creating
// a holder deletes the earlier one).
#include "core/common/singleton.h"

#include <memory>

class CoreModuleManager;
class CtrlHttpClient;
struct payload_info_t;

class CoreHolder : public Core_Common::Singleton<CoreHolder> {
public:
    CoreHolder();
    ~CoreHolder();

    // Deletes the existing holder and makes a new empty one the instance.
    static CoreHolder* create();
    // Deletes the instance, if any.
    static void destroy();

    // Creates the module host (which starts the core) when there is none.
    void create_manager(bool debug_mode);
    // Deletes a torrent fetch, then the module host (which stops the core).
    void delete_manager();
    CoreModuleManager* manager() const { return manager_.get(); }

    // Gets the package's .torrent to the main window as EVT_TORRENT_READY:
    // the embedded bytes at once, else what a fetch of its address brings
    // (the event comes without data when the fetch cannot start). Nothing
    // without a main window.
    void acquire_torrent(const payload_info_t& package);
    // Deletes the torrent fetch, cancelling it: no event follows.
    void delete_fetch_client();
    CtrlHttpClient* fetch_client() const { return fetch_client_.get(); }

private:
    std::unique_ptr<CoreModuleManager> manager_;
    // Declared last: deleted first, while the core still runs.
    std::unique_ptr<CtrlHttpClient> fetch_client_;
};

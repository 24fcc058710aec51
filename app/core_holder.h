#pragma once
// Holds the module host for the life of the program (one at a time; creating
// a holder deletes the earlier one).
#include "core/common/singleton.h"

#include <memory>

class CoreModuleManager;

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
    // Deletes the module host (which stops the core).
    void delete_manager();
    CoreModuleManager* manager() const { return manager_.get(); }

private:
    std::unique_ptr<CoreModuleManager> manager_;
};

#pragma once
// The test module and its working object, a list of test items. Nothing in
// the program adds items; the module keeps the list's lifecycle.
#include "core/common/interface_module.h"
#include "core/common/singleton.h"
#include "core/common/timestamp.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Core_Common {

struct test_item_t {
    virtual ~test_item_t() = default;
};

struct test_list_t {
    std::vector<std::unique_ptr<test_item_t>> items;
    timestamp_manual clock;  // never started
    std::int32_t counter = 0;

    // Deletes every item through its virtual destructor and empties the list.
    void clear() { items.clear(); }
};

class InterfaceTest : public InterfaceModule, public Singleton<InterfaceTest> {
public:
    // Replaces any existing list (its items deleted first) by a new empty one.
    void initialize() override;
    void start() override {}
    // Deletes every item and empties the list.
    void stop() override;
    // Deletes the list with its items and clears the pointer.
    void uninitialize() override;

    // The process-wide list, or null outside initialise .. uninitialise.
    static test_list_t* test_list();
};

}  // namespace Core_Common

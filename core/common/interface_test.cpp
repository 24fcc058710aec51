/*
 * Creates, empties and destroys the process-wide test list along with the module's steps.
 */
#include "core/common/interface_test.h"

namespace Core_Common {
namespace {

std::unique_ptr<test_list_t> g_test_list;

void destroy_test_list() {
    if (!g_test_list) return;
    // Emptied first, so test_list() still returns the list while the items' destructors run.
    g_test_list->clear();
    g_test_list.reset();
}

}  // namespace

void InterfaceTest::initialize() {
    destroy_test_list();
    g_test_list = std::make_unique<test_list_t>();
}

void InterfaceTest::stop() {
    if (g_test_list) g_test_list->clear();
}

void InterfaceTest::uninitialize() { destroy_test_list(); }

test_list_t* InterfaceTest::test_list() { return g_test_list.get(); }

}  // namespace Core_Common

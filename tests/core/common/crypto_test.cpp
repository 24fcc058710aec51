/*
 * Walks one module object through its life cycle and checks that the random pool holder appears on
 * initialize, survives the stop and is gone after uninitialize.
 */
#include "core/common/crypto.h"

#include "core/common/random_source.h"

#include <cryptopp/osrng.h>
#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace Core_Common;

TEST(CryptoModule, OwnsThePoolHolderFromInitializeToUninitialize) {
    // A holder left by earlier code would let the first check pass by itself.
    destroy_random_pool_holder();
    Crypto module;
    module.do_initialize();
    EXPECT_TRUE(random_pool_holder_exists());
    CryptoPP::byte key[16];
    thread_random_pool().GenerateBlock(key, sizeof key);
    module.do_start();
    module.do_prepare_stop();
    module.do_stop();
    std::ostringstream status;
    module.dump_status(status);
    EXPECT_EQ("", status.str());
    EXPECT_TRUE(random_pool_holder_exists());
    module.do_uninitialize();
    EXPECT_FALSE(random_pool_holder_exists());
    EXPECT_EQ(InterfaceModule::state_created, module.state());
}

}  // namespace

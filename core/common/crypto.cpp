/*
 * Ties the random pool holder's creation and destruction to the module's start-up and shutdown.
 */
#include "core/common/crypto.h"

#include "core/common/random_source.h"

namespace Core_Common {

void Crypto::initialize() { create_random_pool_holder(); }

void Crypto::uninitialize() { destroy_random_pool_holder(); }

}  // namespace Core_Common

/*
 * Gives each thread two separate sources. The byte and integer helpers all draw from a
 * thread_local Mersenne Twister, which needs no lock. Crypto++ pools are reached through a
 * process-wide holder that keeps one pool per thread. holder_mutex guards only the pointer to that
 * holder, so destroying or replacing it has to wait until no thread still uses a pool obtained
 * from it.
 */
#include "core/common/random_source.h"

#include "core/common/time_helpers.h"

#include <boost/thread/tss.hpp>
#include <cryptopp/osrng.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>

namespace Core_Common {
namespace {

struct thread_generator_t {
    bool seeded = false;
    std::mt19937 engine;
};

thread_local thread_generator_t thread_generator;

std::uint32_t automatic_seed() {
    const auto since_epoch = local_now() - ptime(boost::gregorian::date(1970, 1, 1));
    const auto seconds = static_cast<std::uint32_t>(since_epoch.total_seconds());
    const auto pid = static_cast<std::uint32_t>(::getpid());
    const auto ticks = static_cast<std::uint32_t>(tick_count_ms());
    return seconds + pid + ticks;  // 32-bit sum, wrapping
}

std::mutex holder_mutex;
random_pool_holder_t* holder = nullptr;

}  // namespace

int thread_rand() {
    thread_generator_t& g = thread_generator;
    if (!g.seeded) {
        g.engine.seed(automatic_seed());
        g.seeded = true;
    }
    return static_cast<int>(g.engine() >> 17);  // 15 bits: 0..32767
}

void seed_thread_rand(std::uint32_t seed) {
    thread_generator.engine.seed(seed);
    thread_generator.seeded = true;
}

void random_bytes(char* buf, unsigned len) {
    // One generator step per byte: random_uint32 advances the sequence by four steps, which
    // matters to tests that rely on a fixed seed.
    for (unsigned i = 0; i < len; ++i) buf[i] = static_cast<char>(thread_rand() & 0xFF);
}

std::uint8_t random_byte() {
    char b;
    random_bytes(&b, 1);
    return static_cast<std::uint8_t>(b);
}

std::uint32_t random_uint32() {
    unsigned char b[4];
    random_bytes(reinterpret_cast<char*>(b), 4);
    // Widening each byte before the shift keeps b[3] << 24 out of signed int overflow. Bytes 1, 2,
    // 0, 0 give 1 + 2 * 256 = 513.
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
           std::uint32_t{b[3]} << 24;
}

// With n == 0 nothing is drawn, so the thread's sequence does not advance.
std::uint32_t random_below(unsigned n) { return n ? random_uint32() % n : 0; }

std::uint32_t random_below_8() {
    const auto v = static_cast<std::int32_t>(random_uint32());
    // std::abs is undefined for INT32_MIN, whose magnitude does not fit in int32. Returning 0
    // agrees with the arithmetic, as 2^31 is a multiple of 8. Any other value takes the line
    // below: 0xFFFFFFFB is -5 and gives 5.
    if (v == INT32_MIN) return 0;
    return static_cast<std::uint32_t>(std::abs(v)) % 8;
}

struct random_pool_holder_t::impl_t {
    boost::thread_specific_ptr<CryptoPP::AutoSeededRandomPool> pools;
};

random_pool_holder_t::random_pool_holder_t() : impl_(std::make_unique<impl_t>()) {}
random_pool_holder_t::~random_pool_holder_t() = default;

CryptoPP::AutoSeededRandomPool& random_pool_holder_t::pool() {
    // The pointer is the calling thread's own, so the test and the reset need no lock.
    if (!impl_->pools.get()) impl_->pools.reset(new CryptoPP::AutoSeededRandomPool);
    return *impl_->pools;
}

void create_random_pool_holder() {
    std::lock_guard<std::mutex> lock(holder_mutex);
    delete holder;
    holder = new random_pool_holder_t;
}

void destroy_random_pool_holder() {
    std::lock_guard<std::mutex> lock(holder_mutex);
    delete holder;
    holder = nullptr;
}

bool random_pool_holder_exists() {
    std::lock_guard<std::mutex> lock(holder_mutex);
    return holder != nullptr;
}

CryptoPP::AutoSeededRandomPool& thread_random_pool(random_pool_holder_t& h) { return h.pool(); }

CryptoPP::AutoSeededRandomPool& thread_random_pool() {
    random_pool_holder_t* h;
    {
        std::lock_guard<std::mutex> lock(holder_mutex);
        if (!holder) holder = new random_pool_holder_t;
        h = holder;
    }
    // Called after the lock is released, so a thread that is still building and seeding its pool
    // does not hold up the others.
    return h->pool();
}

}  // namespace Core_Common

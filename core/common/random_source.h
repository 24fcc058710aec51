#pragma once
// The core's random numbers: a per-thread pseudo-random generator for
// ordinary random bytes (ids, keys, padding, salts) and a per-thread
// automatically seeded pool for key material.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace CryptoPP {
class AutoSeededRandomPool;
}

namespace Core_Common {

// The next value (0..32767) of the calling thread's generator. The first use
// on a thread seeds it once with local seconds since 1970 + process id +
// millisecond tick count.
int thread_rand();
// Seeds the calling thread's generator explicitly (replaces the automatic
// seed); for reproducible sequences in tests.
void seed_thread_rand(std::uint32_t seed);

// Each byte is the low 8 bits of one `thread_rand` value.
void random_bytes(char* buf, unsigned len);
std::uint8_t random_byte();
// Four random bytes, little-endian.
std::uint32_t random_uint32();
// random_uint32() % n; 0 when n is 0.
std::uint32_t random_below(unsigned n);
// |random_uint32() as int32| % 8 (0 for the most negative value).
std::uint32_t random_below_8();

// The calling thread's generator as a standard random bit engine, for
// std::shuffle and the standard distributions.
struct thread_rand_engine_t {
    using result_type = std::uint32_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return 0xffffffffu; }
    result_type operator()() const { return random_uint32(); }
};

// Holder of the per-thread pools. A pool is created on first use in a thread
// and dies with that thread, or when the holder is destroyed on that thread.
class random_pool_holder_t {
public:
    random_pool_holder_t();
    ~random_pool_holder_t();
    random_pool_holder_t(const random_pool_holder_t&) = delete;
    random_pool_holder_t& operator=(const random_pool_holder_t&) = delete;

    CryptoPP::AutoSeededRandomPool& pool();

private:
    struct impl_t;
    std::unique_ptr<impl_t> impl_;
};

// The process-wide holder, owned by the Crypto module between its initialize
// and uninitialize.
void create_random_pool_holder();   // replaces any existing holder
void destroy_random_pool_holder();  // deletes the holder and clears it
bool random_pool_holder_exists();

CryptoPP::AutoSeededRandomPool& thread_random_pool(random_pool_holder_t& holder);
// The calling thread's pool in the process-wide holder; the holder is
// created first when the module has not done so.
CryptoPP::AutoSeededRandomPool& thread_random_pool();

}  // namespace Core_Common

#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvane::service
{
/** Source of the secrets the service hands out (tokens, listener ids and keys, report references).
    Production uses the operating system's cryptographic generator through OpenSSL. */
class RandomSource
{
public:
    virtual ~RandomSource() = default;

    /** Fills the bytes with random data; throws std::runtime_error when no randomness is available. */
    virtual void fill (std::span<unsigned char> bytes) = 0;

    /** The process-wide cryptographic source. */
    static RandomSource& secure();
};

/** byteCount random bytes written as lowercase hexadecimal (twice as many characters). */
std::string randomHex (RandomSource& random, std::size_t byteCount);

/** length characters drawn uniformly from the alphabet (at most 256 characters long). */
std::string randomFromAlphabet (RandomSource& random, std::string_view alphabet, std::size_t length);
} // namespace orvane::service

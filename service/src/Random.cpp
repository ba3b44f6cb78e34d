/*
 * Supplies random bytes through a RandomSource backed by OpenSSL and turns them into hexadecimal
 * text or text drawn from an alphabet. Both helpers draw only through fill, so a RandomSource
 * passed in place of secure() controls every character they produce.
 */
#include "Random.h"

#include <openssl/rand.h>

#include <stdexcept>
#include <vector>

namespace orvane::service
{
namespace
{
class OpenSslRandom final : public RandomSource
{
public:
    void fill (std::span<unsigned char> bytes) override
    {
        // A failure throws instead of returning, so a caller never receives unfilled bytes.
        if (RAND_bytes (bytes.data(), static_cast<int> (bytes.size())) != 1)
            throw std::runtime_error ("the system's random generator is unavailable");
    }
};
} // namespace

RandomSource& RandomSource::secure()
{
    static OpenSslRandom source;
    return source;
}

std::string randomHex (RandomSource& random, std::size_t byteCount)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::vector<unsigned char> bytes (byteCount);
    random.fill (bytes);
    std::string text;
    text.reserve (byteCount * 2);
    for (unsigned char byte : bytes)
    {
        text.push_back (digits[byte >> 4]);
        text.push_back (digits[byte & 0x0f]);
    }
    return text;
}

std::string randomFromAlphabet (RandomSource& random, std::string_view alphabet, std::size_t length)
{
    // Rejection sampling keeps every character equally likely whatever the alphabet's size.
    const unsigned limit = 256 - (256 % alphabet.size());
    std::string text;
    text.reserve (length);
    unsigned char byte = 0;
    while (text.size() < length)
    {
        // One byte is drawn at a time, so a run of rejected bytes only repeats the loop.
        random.fill ({&byte, 1});
        if (byte < limit)
            text.push_back (alphabet[byte % alphabet.size()]);
    }
    return text;
}
} // namespace orvane::service

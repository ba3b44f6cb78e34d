#include "Clock.h"

#include <chrono>

namespace orvane::service
{
namespace
{
class SystemClock final : public Clock
{
public:
    std::int64_t monotonicMillis() const override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (steady_clock::now().time_since_epoch()).count();
    }

    std::int64_t wallClockMillis() const override
    {
        using namespace std::chrono;
        return duration_cast<milliseconds> (system_clock::now().time_since_epoch()).count();
    }
};
} // namespace

const Clock& Clock::system()
{
    static const SystemClock clock;
    return clock;
}
} // namespace orvane::service

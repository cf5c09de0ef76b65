#pragma once

// The benchmark generators' random numbers: the same sequence for the same seed on every
// machine and standard library.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace larkspur::bench {

// splitmix64: std::uniform_int_distribution differs between standard libraries, this does not.
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}

    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9e3779b97f4a7c15);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
        z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
        return z ^ (z >> 31);
    }
    std::size_t below(std::size_t bound)
    {
        return bound == 0 ? 0 : static_cast<std::size_t>(next() % bound);
    }
    std::int64_t between(std::int64_t low, std::int64_t high)
    {
        return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
    }
    bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
    // Favours the front of a list: the popular libraries everything else depends on.
    std::size_t skewed_below(std::size_t bound)
    {
        const double u = static_cast<double>(next() >> 11) / 9007199254740992.0;
        return std::min(bound - 1,
                        static_cast<std::size_t>(u * u * u * static_cast<double>(bound)));
    }
    template <class T> const T& pick(const std::vector<T>& items)
    {
        return items[below(items.size())];
    }

private:
    std::uint64_t m_state;
};

} // namespace larkspur::bench

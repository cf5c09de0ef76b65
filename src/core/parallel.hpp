#pragma once

// Work spread over a few threads: each takes the next index as it finishes one.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace larkspur {

// Threads for work that reads many small files: the machine's, at most 8.
inline unsigned reading_threads()
{
    return std::clamp(std::thread::hardware_concurrency(), 1U, 8U);
}

// Calls work(i) for every i below `count` on up to `threads` threads, this one among them, and
// returns when all calls have returned. `work` must be safe to call concurrently.
template <class Work> void for_each_index(std::size_t count, unsigned threads, const Work& work)
{
    std::atomic<std::size_t> next{0};
    const auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++)
            work(i);
    };
    const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1U), count);
    std::vector<std::jthread> pool;
    for (std::size_t i = 1; i < helpers; ++i)
        pool.emplace_back(run);
    run();
}

} // namespace larkspur

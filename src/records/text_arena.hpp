#pragma once

// The storage behind SyncDbPackages, shared by the reader that fills it and the index that
// hands out views into its own mapping instead.

#include "records/sync_packages.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace larkspur {

// Copies of the texts the entries point to, in blocks that never move. Each copy ends in a NUL,
// so that its data() can go to libalpm's functions as a C string.
class TextArena {
public:
    std::string_view store(std::string_view text)
    {
        const std::size_t needed = text.size() + 1;
        if (needed > m_left) {
            const std::size_t size = std::max(needed, k_arena_block);
            m_blocks.push_back(std::make_unique_for_overwrite<char[]>(size));
            m_next = m_blocks.back().get();
            m_left = size;
        }
        char* const start = m_next;
        std::memcpy(start, text.data(), text.size());
        start[text.size()] = '\0';
        m_next += needed;
        m_left -= needed;
        return {start, text.size()};
    }

private:
    static constexpr std::size_t k_arena_block = std::size_t{256} * 1024;
    std::vector<std::unique_ptr<char[]>> m_blocks;
    char* m_next = nullptr;
    std::size_t m_left = 0;
};

struct SyncDbPackages::Storage {
    TextArena text;
    std::shared_ptr<const void> owner;
};

} // namespace larkspur

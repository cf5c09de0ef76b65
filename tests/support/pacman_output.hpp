#pragma once

// Readers for pacman's -Qi / -Si output, for tests that take pacman as the oracle.

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::fixture {

// pacman -Qi / -Si output: records separated by empty lines, "Key   : value" lines, and the
// further entries of a list (Optional Deps) on indented lines of their own.
using PacmanRecord = std::map<std::string, std::vector<std::string>>;

inline std::vector<PacmanRecord> pacman_records(std::string_view text)
{
    std::vector<PacmanRecord> records(1);
    std::string key;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string line(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty()) {
            if (!records.back().empty())
                records.emplace_back();
            continue;
        }
        if (line.front() == ' ') {
            records.back()[key].push_back(line.substr(line.find_first_not_of(' ')));
            continue;
        }
        const auto colon = line.find(':');
        key = line.substr(0, line.find_last_not_of(' ', colon - 1) + 1);
        records.back()[key].push_back(line.substr(std::min(line.size(), colon + 2)));
    }
    if (records.back().empty())
        records.pop_back();
    return records;
}

// The entries of a list field: pacman separates them by two spaces on a line, or puts one on
// each line.
inline std::vector<std::string> pacman_items(const PacmanRecord& record, const std::string& key)
{
    std::vector<std::string> out;
    const auto found = record.find(key);
    if (found == record.end())
        return out;
    for (std::string_view line : found->second) {
        while (!line.empty()) {
            const auto gap = line.find("  ");
            out.emplace_back(line.substr(0, gap));
            if (gap == std::string_view::npos)
                break;
            line.remove_prefix(gap + 2);
        }
    }
    return out;
}

} // namespace larkspur::fixture

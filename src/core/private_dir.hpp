#pragma once

// A private temporary directory: `$TMPDIR/larkspur-NAME-XXXXXX` (or under /tmp), mode 0700,
// removed with everything in it when its owner goes.

#include "core/error.hpp"

#include <filesystem>
#include <string_view>

namespace larkspur {

class PrivateDirectory {
public:
    // Errors name the directory that could not be made.
    static Result<PrivateDirectory> create(std::string_view name);

    PrivateDirectory(PrivateDirectory&& other) noexcept;
    PrivateDirectory& operator=(PrivateDirectory&&) = delete;
    PrivateDirectory(const PrivateDirectory&) = delete;
    PrivateDirectory& operator=(const PrivateDirectory&) = delete;
    ~PrivateDirectory();

    const std::filesystem::path& path() const { return m_path; }

private:
    explicit PrivateDirectory(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

} // namespace larkspur

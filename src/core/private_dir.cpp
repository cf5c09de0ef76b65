/*
 * Makes a directory through mkdtemp and ties its life to one object: a move hands over the path,
 * and the destructor deletes the tree.
 */
#include "core/private_dir.hpp"

#include "core/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

namespace larkspur {

Result<PrivateDirectory> PrivateDirectory::create(std::string_view name)
{
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset, empty or relative TMPDIR falls back to /tmp.
    const std::filesystem::path base = tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
    std::string pattern = (base / ("larkspur-" + std::string(name) + "-XXXXXX")).string();
    // mkdtemp makes it 0700.
    if (::mkdtemp(pattern.data()) == nullptr)
        return std::unexpected(
            errno_error("creating a private directory in '" + base.string() + "'", errno));
    return PrivateDirectory(std::filesystem::path(pattern));
}

// The emptied source path keeps the source's destructor from deleting the directory.
PrivateDirectory::PrivateDirectory(PrivateDirectory&& other) noexcept
    : m_path(std::exchange(other.m_path, {}))
{
}

PrivateDirectory::~PrivateDirectory()
{
    if (m_path.empty())
        return;
    std::error_code ignored;
    // The error_code overload does not throw.
    std::filesystem::remove_all(m_path, ignored);
}

} // namespace larkspur

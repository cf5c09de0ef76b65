/*
 * Replaces a file by building the new one under a temporary name in the same directory and
 * renaming it into place. Mode and owner are set first, then the bytes are written, flushed and
 * closed, and only then does the rename make them visible under the real name. The steps up to the
 * rename share one failure path, which removes the temporary file. A flush of the directory comes
 * last.
 */
#include "core/file_replace.hpp"

#include "core/file_io.hpp"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace larkspur {

namespace {

Result<> take_mode_and_owner(int fd, const std::optional<struct stat>& like)
{
    if (like) {
        struct stat created {};
        if (::fstat(fd, &created) != 0)
            return std::unexpected(errno_error("fstat", errno));
        // Skipped when the owner already matches, since an unprivileged process may not give files
        // away. Where a needed change is refused, the whole replacement fails.
        if ((like->st_uid != created.st_uid || like->st_gid != created.st_gid) &&
            ::fchown(fd, like->st_uid, like->st_gid) != 0)
            return std::unexpected(errno_error("keeping the owner", errno));
    }
    // After the owner: a change of owner clears set-user-ID and set-group-ID bits.
    const mode_t mode = like ? like->st_mode & 07777 : 0644;
    // fchmod ignores the umask and widens the 0600 that mkostemp created. The mask 07777 has
    // dropped the file type, so 0100640 becomes 0640.
    if (::fchmod(fd, mode) != 0)
        return std::unexpected(errno_error("setting the mode", errno));
    return {};
}

} // namespace

Result<> replace_file(const std::filesystem::path& path, std::string_view bytes,
                      const std::optional<struct stat>& like, std::string_view temporary_stem)
{
    // A bare name such as "conf" has no parent path. The temporary file must share the target's
    // directory, as rename cannot cross file systems.
    const auto directory = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    const std::string stem =
        temporary_stem.empty() ? "." + path.filename().string() + "." : std::string(temporary_stem);
    std::string temporary = directory / (stem + "XXXXXX");
    // mkostemp writes the chosen name over the six X in place, so `temporary` names the real file
    // from here on.
    FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!fd.is_open())
        return std::unexpected(
            errno_error("creating a temporary file in '" + directory.string() + "'", errno));
    auto written = [&]() -> Result<> {
        if (auto taken = take_mode_and_owner(fd.get(), like); !taken)
            return taken;
        if (auto all = write_all(fd.get(), bytes, "writing '" + temporary + "'"); !all)
            return all;
        if (::fsync(fd.get()) != 0)
            return std::unexpected(errno_error("flushing '" + temporary + "'", errno));
        if (!fd.close())
            return std::unexpected(errno_error("closing '" + temporary + "'", errno));
        if (::rename(temporary.c_str(), path.c_str()) != 0)
            return std::unexpected(errno_error("renaming it to '" + path.string() + "'", errno));
        return {};
    }();
    if (!written) {
        ::unlink(temporary.c_str());
        return written;
    }
    const FileDescriptor directory_fd(
        ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory_fd.is_open() || ::fsync(directory_fd.get()) != 0)
        return std::unexpected(
            errno_error("flushing directory '" + directory.string() + "'", errno));
    return {};
}

} // namespace larkspur

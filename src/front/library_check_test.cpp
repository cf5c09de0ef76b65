// The front's check of the full program's libalpm: found as the dynamic loader finds it, and one
// error in the command's usual form once it is gone.

#include "front/library_check.hpp"

#include "fixture.hpp"
#include "json_check.hpp"
#include "stream_check.hpp"
#include "temp_dir.hpp"

#include <alpm.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace larkspur {
namespace {

namespace fs = std::filesystem;

std::string contents_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file of the libalpm this process (and the full program) loaded.
fs::path loaded_libalpm()
{
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&alpm_version), &info) == 0 || info.dli_fname == nullptr)
        return {};
    return fs::canonical(info.dli_fname);
}

TEST(LibalpmCheck, FindsWhatTheLoaderFindsAndDoubtsNothingElse)
{
    // The full program of this build loads its libalpm: from the RUNPATH of a prefix's libalpm,
    // from the system's directories otherwise.
    EXPECT_EQ(front::missing_libalpm(LARKSPUR_FULL_BACKEND_PATH), std::nullopt);
    // The front needs none; what is no program, or none that can be read, is left to the loader.
    EXPECT_EQ(front::missing_libalpm(LARKSPUR_BACKEND_PATH), std::nullopt);
    EXPECT_EQ(front::missing_libalpm(LARKSPUR_SOURCE_DIR "/CMakeLists.txt"), std::nullopt);
    EXPECT_EQ(front::missing_libalpm("/nonexistent/larkspur-backend-full"), std::nullopt);
    EXPECT_EQ(front::missing_libalpm("/dev/null"), std::nullopt);
}

// A copy of the build whose full program needs a libalpm soname that no pacman installed: as
// after an upgrade of pacman that changed it, the back end still built for the old one.
class MissingLibalpm : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::copy_file(LARKSPUR_BACKEND_PATH, m_dir.path() / "larkspur-backend");
        std::string full = contents_of(LARKSPUR_FULL_BACKEND_PATH);
        const std::string soname = loaded_libalpm().filename().string(); // libalpm.so.N.M.K
        ASSERT_TRUE(soname.starts_with("libalpm.so.")) << soname;
        const auto major_end = soname.find('.', std::string_view("libalpm.so.").size());
        const std::string needed = soname.substr(0, major_end);
        // The same length, so that the program stays as it is but for the name.
        m_soname = "libalpm.so." + std::string(needed.size() - 11, '9');
        const std::string key = needed + '\0';
        std::size_t replaced = 0;
        for (auto at = full.find(key); at != std::string::npos; at = full.find(key, at + 1)) {
            full.replace(at, key.size(), m_soname + '\0');
            ++replaced;
        }
        ASSERT_GE(replaced, 1u) << needed;
        {
            std::ofstream out(full_program(), std::ios::binary);
            out << full;
        }
        fs::permissions(full_program(), fs::perms::owner_all);
        fs::create_directory(m_dir.path() / "lib");
    }

    fs::path full_program() const { return m_dir.path() / "larkspur-backend-full"; }
    fs::path library_dir() const { return m_dir.path() / "lib"; }

    fixture::RunResult run(const std::vector<std::string>& operands) const
    {
        std::vector<std::string> argv{(m_dir.path() / "larkspur-backend").string()};
        argv.insert(argv.end(), operands.begin(), operands.end());
        return fixture::run_process(argv, {{"LARKSPUR_CONFIG", m_system.settings_file().string()},
                                           {"LD_LIBRARY_PATH", library_dir().string()}});
    }

    fixture::TempDir m_dir{"larkspur-libcheck"};
    fixture::System m_system = fixture::SystemBuilder().build();
    std::string m_soname;
};

TEST_F(MissingLibalpm, IsOneErrorInTheCommandsFormNamingTheLibrary)
{
    // While the library is there under that name (LD_LIBRARY_PATH), the request goes on.
    fs::copy_file(loaded_libalpm(), library_dir() / m_soname);
    ::setenv("LD_LIBRARY_PATH", library_dir().c_str(), 1);
    EXPECT_EQ(front::missing_libalpm(full_program()), std::nullopt);
    const auto found = run({"version"});
    ASSERT_EQ(found.exit_code, 0) << found.err;
    const auto table = fixture::parse_object(found.out);

    fs::remove(library_dir() / m_soname);
    EXPECT_EQ(front::missing_libalpm(full_program()), m_soname);
    ::unsetenv("LD_LIBRARY_PATH");
    const std::string message = "cannot find " + m_soname +
                                ", which larkspur-backend-full was built against: the back end "
                                "must be rebuilt for the installed pacman";
    // Every command of the table, and a word that is none: a document, or a stream's one
    // failed closing line.
    std::vector<std::pair<std::string, bool>> words{{"no-such-command", false}};
    for (const auto& item : table.at("commands").as_array()) {
        const auto& command = item.as_object();
        const bool stream = fixture::text_of(command.at("reply")) == "stream";
        words.emplace_back(fixture::text_of(command.at("word")), stream);
        EXPECT_EQ(front::is_stream_command(words.back().first), stream) << words.back().first;
    }
    for (const auto& [word, stream] : words) {
        const auto refused = run({word});
        EXPECT_EQ(refused.exit_code, 1) << word;
        const std::string line =
            stream ? "{\"type\":\"complete\",\"success\":false,\"message\":\"" + message + "\"}\n"
                   : "{\"error\":\"" + message + "\"}\n";
        EXPECT_EQ(refused.out, line) << word;
        EXPECT_EQ(refused.err, "larkspur-backend: " + message + "\n") << word;
    }
}

} // namespace
} // namespace larkspur

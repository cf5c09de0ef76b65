// Configure-time check: does the libalpm in use read a hook of trigger type HOOK_TYPE? libalpm
// parses its hooks only when it commits, so this commits the removal of one package from a
// database in a temporary directory, with one hook of that type that matches nothing. Exits 0
// when the commit succeeds.
#include <alpm.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

bool put(const std::string& path, const char* text)
{
    FILE* file = std::fopen(path.c_str(), "w");
    if (file == nullptr)
        return false;
    const bool written = std::fputs(text, file) >= 0;
    return std::fclose(file) == 0 && written;
}

} // namespace

int main()
{
    char dir[] = "/tmp/larkspur-hook-type-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return 2;
    const std::string root = std::string(dir) + "/";
    const std::string db = root + "db/";
    const std::string entry = db + "local/a-1-1/";
    const bool ready =
        ::mkdir(db.c_str(), 0700) == 0 && ::mkdir((db + "local").c_str(), 0700) == 0 &&
        ::mkdir(entry.c_str(), 0700) == 0 && ::mkdir((root + "hooks").c_str(), 0700) == 0 &&
        put(db + "local/ALPM_DB_VERSION", "9\n") &&
        put(entry + "desc", "%NAME%\na\n\n%VERSION%\n1-1\n\n") && put(entry + "files", "") &&
        put(root + "hooks/x.hook", "[Trigger]\nOperation = Install\nType = " HOOK_TYPE
                                   "\nTarget = nothing\n[Action]\nWhen = PreTransaction\n"
                                   "Exec = /bin/true\n");
    int status = 3;
    alpm_errno_t error{};
    alpm_handle_t* handle = ready ? alpm_initialize(root.c_str(), db.c_str(), &error) : nullptr;
    if (handle != nullptr) {
        alpm_option_set_logfile(handle, (root + "log").c_str());
        alpm_option_add_hookdir(handle, (root + "hooks/").c_str());
        alpm_list_t* data = nullptr;
        if (alpm_trans_init(handle, 0) == 0) {
            alpm_pkg_t* package = alpm_db_get_pkg(alpm_get_localdb(handle), "a");
            if (package != nullptr && alpm_remove_pkg(handle, package) == 0 &&
                alpm_trans_prepare(handle, &data) == 0)
                status = alpm_trans_commit(handle, &data) == 0 ? 0 : 1;
            alpm_trans_release(handle);
        }
        alpm_release(handle);
    }
    const std::string remove = "rm -rf '" + std::string(dir) + "'";
    return std::system(remove.c_str()) == 0 ? status : 4;
}

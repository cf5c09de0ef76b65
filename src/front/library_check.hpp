#pragma once

// Before the front hands a request on, whether the full program's libalpm is still there: after a
// pacman upgrade that changed libalpm's soname (a partial upgrade, a back end built for the old
// pacman), the dynamic loader would end the full program with its own text and status 127.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur::front {

// The libalpm (its soname, as the program's DT_NEEDED names it) that `program` needs and that the
// dynamic loader would certainly not find: not in the program's RUNPATH (or RPATH), nor in
// LD_LIBRARY_PATH, the system's library directories or ld.so.cache. None whenever that is not
// certain: the program is no ELF file this could read, needs no libalpm, or a directory could
// not be read; the loader then has its say. Reads the program's headers and dynamic section and,
// only when libalpm is in none of those directories, ld.so.cache: a few system calls.
std::optional<std::string> missing_libalpm(const std::filesystem::path& program);

// Whether `word` is a command that answers with a stream (its failures end in a failed
// `complete` line); the others answer with one document.
bool is_stream_command(std::string_view word);

// The front's reply for a full program whose libalpm is missing, in the command's usual form;
// returns the exit status (1).
int refuse_missing_libalpm(const char* word, const std::string& soname,
                           const std::filesystem::path& program);

} // namespace larkspur::front

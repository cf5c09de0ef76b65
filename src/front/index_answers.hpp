#pragma once

// What the front (larkspur-backend itself) answers without loading libalpm: a read-only query
// whose every input is in query indexes that are valid and whose recorded libalpm validation
// still holds. Everything else goes to the full program, which answers it as always.

#include <optional>
#include <span>
#include <string>

namespace larkspur {

// The whole document (with its line feed) the full program would write for `args` (argv), or
// none when the full program must answer: another command, an operand or a setting it would
// refuse, pacman.conf it would refuse or warn about differently, a database or an index that
// is missing, stale, damaged or not trusted, a package the indexes do not hold.
std::optional<std::string> answer_from_index(std::span<const char* const> args);

// Whether `args` (argv) asks for one of the queries answer_from_index may answer, by the command
// word alone: nothing is read.
bool is_indexed_query(std::span<const char* const> args);

} // namespace larkspur

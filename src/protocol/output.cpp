/*
 * Sends bytes straight to standard output, reducing any write error to false.
 */
#include "protocol/output.hpp"

#include "core/file_io.hpp"

#include <unistd.h>

namespace larkspur {

bool write_stdout(std::string_view bytes)
{
    return write_all(STDOUT_FILENO, bytes, "writing to standard output").has_value();
}

} // namespace larkspur

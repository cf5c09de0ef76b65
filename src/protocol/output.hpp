#pragma once

#include "core/error.hpp"
#include "core/json_write.hpp"

#include <string_view>

namespace larkspur {

// Writes all of `bytes` to standard output with write(2), retrying short writes and EINTR.
// Gives false when the descriptor refuses them (a closed pipe); nothing is buffered in between.
bool write_stdout(std::string_view bytes);

// Writes one record as the command's compact JSON document, followed by a line feed.
template <class Record> Result<> write_document(const Record& record)
{
    std::string document = json::to_json(record);
    document.push_back('\n');
    if (!write_stdout(document))
        return fail("writing the response to standard output failed");
    return {};
}

// Writes the record a command built, or passes its error on for main to report.
template <class Record> Result<> write_document(const Result<Record>& record)
{
    if (!record)
        return std::unexpected(record.error());
    return write_document(*record);
}

} // namespace larkspur

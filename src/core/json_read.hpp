#pragma once

// Reading typed values out of parsed JSON documents (the settings file, the scheduled-run
// log), with the same words for the same mistakes everywhere.

#include "core/error.hpp"

#include <boost/json.hpp>

#include <string>
#include <vector>

namespace larkspur::json {

// "expected a string"
Result<> read_value(const boost::json::value& value, std::string& out);

// "expected a list of strings"; `out` is replaced.
Result<> read_value(const boost::json::value& value, std::vector<std::string>& out);

} // namespace larkspur::json

#pragma once

// Acting on the .pacnew and .pacsave files list-pacnew lists: their difference from the file
// beside them (pacnew-diff), and removing them or putting them in that file's place
// (resolve-pacnew, after its preflight). Only resolve-pacnew changes anything, under the
// database lock.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "domain/pacnew_resolution.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

// The PATH operand: the absolute path of a .pacnew or .pacsave file, else a usage error.
Result<std::string> pacnew_path_operand(const Operands& operands);

// The ACTION operand: "keep", "replace" or "delete" ("delete" only for a .pacsave), else a
// usage error.
Result<PacnewAction> pacnew_action_operand(const Operands& operands, std::string_view path);

// The preflight document of resolve-pacnew PATH ACTION.
Result<PacnewResolutionResponse>
pacnew_resolution_preflight(const Settings& settings, const std::string& path, PacnewAction action);

// Resolves PATH under the database lock, when its plan (if `confirmed`) is still that one;
// gives the closing message.
Result<std::string> resolve_pacnew(const Settings& settings, const std::string& path,
                                   PacnewAction action,
                                   const std::optional<std::string>& confirmed);

// pacnew-diff PATH
Result<> run_pacnew_diff(const Operands& operands);
// preflight-resolve-pacnew PATH ACTION
Result<> run_preflight_resolve_pacnew(const Operands& operands);
// resolve-pacnew PATH ACTION [plan]
Result<> run_resolve_pacnew(const Operands& operands);

} // namespace larkspur

#pragma once

// What needs an installed package, and what changing its install reason would orphan: the
// answers of required-by and preflight-set-reason over the installed packages' records, for
// the full program and the front alike. "Does P satisfy D" is meets_dependency, the rule the
// orphan test asks too (records/orphan_answers).

#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"
#include "records/local_index.hpp"
#include "records/record_fields.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur {

struct RequiredByQuery {
    std::string name;
    std::uint64_t max_depth = 1;
};

// required-by's operands: name (required text, a package name), max_depth (count, default 1).
Result<RequiredByQuery> required_by_operands(const Operands& operands);

// The packages that need `query.name`, breadth first up to `query.max_depth` (pactree -r): depth
// 1 for those whose depends or optdepends it satisfies by its name or a provision, 2 for those
// that need them, and so on; each package once, at the first depth that reaches it. A package
// that reaches it only through an optional dependency is `optional` and not followed further;
// reached both ways at the same depth it is required. Within a depth, by name. `installed` are
// records read with their dependencies. Nothing when no installed package has the name.
std::optional<RequiredByResponse> required_by_answer(const std::vector<LocalPackage>& installed,
                                                     const RequiredByQuery& query);

struct ReasonChange {
    std::string name;
    InstallReason reason;
};

// set-reason's and preflight-set-reason's operands: name (required text, a package name), reason
// (required text, a usage error unless "explicit" or "dependency").
Result<ReasonChange> reason_change_operands(const Operands& operands);

// The reasons before and after, and the packages the orphan test would select after the change
// but not now. Nothing when no installed package has the name.
std::optional<ReasonPreflightResponse>
reason_preflight_answer(const std::vector<LocalPackage>& installed, const ReasonChange& change);

} // namespace larkspur

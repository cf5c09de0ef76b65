#pragma once

// Orphans over libalpm's packages: the rule of records/orphan_answers, which list-orphans and the
// orphan removal share, taken from libalpm's records where a command holds those.

#include "alpm/local_db.hpp"
#include "records/orphan_answers.hpp"

#include <alpm.h>

#include <vector>

namespace larkspur {

class OrphanTest : public OrphanRule {
public:
    using OrphanRule::is_wanted;
    using OrphanRule::OrphanRule;
    // Over libalpm's list of installed packages: valid as long as the list.
    explicit OrphanTest(alpm_list_t* installed);
    bool is_wanted(alpm_pkg_t* package) const;

private:
    std::vector<LocalPackage> m_own; // the records of libalpm's list, when made from one
};

} // namespace larkspur

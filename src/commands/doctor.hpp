#pragma once

// The doctor: checks for what most often makes an upgrade fail, each with a short fix; and the
// one fix it can make itself, removing a database lock that a killed run left behind.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

namespace larkspur {

// The checks in their order: lock, keyring, download_user and sandbox (where libalpm has
// them), databases, database (what pacman -Dk reports of the local database), partial_upgrade,
// space, mirrors. A check's finding is never an error; only
// a pacman.conf that cannot be read is.
Result<DoctorResponse> run_checks(const Settings& settings);

// doctor
Result<> run_doctor(const Operands& operands);

// unlock-stale: a stream. Removes DBPath/db.lck when no process has it open, and fails naming
// the holder otherwise. It never takes the lock itself.
Result<> run_unlock_stale(const Operands& operands);

} // namespace larkspur

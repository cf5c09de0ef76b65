/*
 * Answers the two update commands: each loads the settings through with_settings and writes the
 * document the domain layer builds from them, without using its operands.
 */
#include "updates.hpp"

#include "config/settings_file.hpp"
#include "domain/updates.hpp"
#include "protocol/output.hpp"

namespace larkspur {

Result<> run_check_updates(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(pending_updates(settings)); });
}

Result<> run_check_updates_fresh(const Operands& /*operands*/)
{
    return with_settings(
        [](const Settings& settings) { return write_document(fresh_pending_updates(settings)); });
}

} // namespace larkspur

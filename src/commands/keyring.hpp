#pragma once

// The keyring commands: the key listing, and initialising and refreshing the keyring through
// pacman-key. The listing writes one compact JSON document; the two maintenance commands stream
// `log` lines and end with one `complete` line.

#include "config/settings_file.hpp"
#include "core/error.hpp"
#include "domain/keyring/operations.hpp"
#include "protocol/events.hpp"
#include "protocol/models.hpp"
#include "protocol/operands.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace larkspur {

// "YYYY-MM-DD".
std::string format_key_date(const CalendarDate& date);

// The fixed word of each validity level: "unknown", "undefined", "never", "marginal", "full",
// "ultimate", "expired", "revoked".
std::string_view trust_word(ValidityLevel level);

// A listed key as the front end sees it: the key type is left out.
KeyringKey to_keyring_key(const ListedKey& key);

// The tool's output line as a `log` event: pacman-key's "==> ERROR:" and "==> WARNING:" lines
// and gpg's warnings get their level, everything else is "info". Blank lines give nothing.
std::optional<events::Log> log_event_of(OutputStream stream, std::string_view line);

// The keys pacman-key lists, for keyring-status.
Result<KeyringStatusResponse> keyring_status(const Settings& settings);

Result<> run_keyring_status(const Operands& operands);
Result<> run_keyring_init(const Operands& operands);
Result<> run_keyring_refresh(const Operands& operands);

} // namespace larkspur

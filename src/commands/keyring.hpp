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

// What trust-key FINGERPRINT would trust: the key as the keyring's key server gives it,
// received into a private GnuPG home; its plan is the SHA-256 of the key's exported packets.
Result<TrustKeyPreflightResponse> trust_key_preflight(const Settings& settings,
                                                      const std::string& fingerprint);

// Receives the key again into a private home and, when it is still the `confirmed` one, imports
// that very key into the keyring (pacman-key --add) and signs it locally (pacman-key
// --lsign-key). Gives the closing message.
Result<std::string> trust_key(const Settings& settings, const std::string& fingerprint,
                              const std::optional<std::string>& confirmed);

Result<> run_keyring_status(const Operands& operands);
Result<> run_keyring_init(const Operands& operands);
Result<> run_keyring_refresh(const Operands& operands);
// preflight-trust-key FINGERPRINT
Result<> run_preflight_trust_key(const Operands& operands);
// trust-key FINGERPRINT [plan]
Result<> run_trust_key(const Operands& operands);

} // namespace larkspur

/*
 * Drives the gpg tool to create a key, sign files and make another GnuPG home trust the key. The
 * constructor generates the key and reads its fingerprint from gpg's listing; signing and
 * exporting then select the key by it. The gpg helper works on the signer's own home, while
 * trust_in also addresses the home it is given. A gpg command that exits with an error throws with
 * its standard error.
 */
#pragma once

// A package-signing key of the tests' own, in a GnuPG home of its own: signs files with detached
// signatures as the distribution signs its packages, and is trusted in a system's GnuPG home as a
// key pacman-key signed locally is.

#include "files.hpp"
#include "fixture.hpp"
#include "temp_dir.hpp"

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace larkspur::fixture {

class SigningKey {
public:
    SigningKey()
    {
        gpg({"--quick-gen-key", "Larkspur Test <test@larkspur.invalid>", "ed25519", "sign",
             "never"});
        const auto listing = gpg({"--with-colons", "--list-secret-keys"});
        const auto fpr = listing.find("\nfpr:");
        if (fpr == std::string::npos)
            throw std::runtime_error("no key: " + listing);
        // The fingerprint is the last field of its line, closed by a colon. In "fpr:::::::::ABCD:"
        // two characters before the line's end is the D; the search backwards from there stops at
        // the colon before the A, and one further is the start.
        const auto start = listing.rfind(':', listing.find('\n', fpr + 1) - 2) + 1;
        m_fingerprint = listing.substr(start, listing.find(':', start) - start);
    }
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    // The agent is stopped while its home still exists: m_home is destroyed only after this body.
    ~SigningKey() { run_process({"gpgconf", "--homedir", m_home.path(), "--kill", "all"}); }

    void sign(const std::filesystem::path& file) const
    {
        gpg({"--yes", "--detach-sign", "--no-armor", "-u", m_fingerprint, "-o",
             file.string() + ".sig", file.string()});
    }
    void trust_in(const std::filesystem::path& gpg_dir) const
    {
        std::filesystem::create_directories(gpg_dir);
        std::filesystem::permissions(gpg_dir, std::filesystem::perms::owner_all);
        const auto exported = gpg({"--armor", "--export", m_fingerprint});
        const std::filesystem::path key = m_home.path() / "key.asc";
        write_file(key, exported);
        run({"gpg", "--homedir", gpg_dir.string(), "--batch", "--import", key.string()});
        const std::filesystem::path trust = m_home.path() / "trust.txt";
        // Importing the key does not set its owner trust, so that is imported separately, as
        // FINGERPRINT:6: on a line.
        write_file(trust, m_fingerprint + ":6:\n");
        run({"gpg", "--homedir", gpg_dir.string(), "--batch", "--import-ownertrust",
             trust.string()});
        run_process({"gpgconf", "--homedir", gpg_dir.string(), "--kill", "all"});
    }

private:
    static std::string run(const std::vector<std::string>& argv)
    {
        const auto result = run_process(argv);
        if (result.exit_code != 0)
            throw std::runtime_error(argv.front() + " failed: " + result.err);
        return result.out;
    }
    std::string gpg(std::vector<std::string> operands) const
    {
        operands.insert(operands.begin(), {"gpg", "--homedir", m_home.path().string(), "--batch",
                                           "--passphrase", ""});
        return run(operands);
    }

    TempDir m_home{"larkspur-signer"};
    std::string m_fingerprint;
};

} // namespace larkspur::fixture

#pragma once

// Two packages of different names from a real handle on a fixture system, for the tests of what
// libalpm's callbacks and questions make of the packages they name.

#include "alpm/handle.hpp"

#include "fixture.hpp"

#include <gtest/gtest.h>

#include <alpm.h>

#include <memory>
#include <utility>

namespace larkspur {

// A line shows which of the two an operation event names, a question which it asks about.
class Packages : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_system = std::make_unique<fixture::System>(
            fixture::SystemBuilder()
                .installed({.name = "oldpkg", .version = "1-1"})
                .repo({.name = "core",
                       .packages = {{.name = "newpkg", .version = "2-1"},
                                    {.name = "other", .version = "1-1"}}})
                .build());
        Settings settings;
        settings.pacman_conf = m_system->pacman_conf().string();
        auto handle = open_system_handle(settings);
        ASSERT_TRUE(handle) << handle.error().message;
        m_handle = std::make_unique<AlpmHandle>(std::move(*handle));
        m_old = alpm_db_get_pkg(m_handle->local_db(), "oldpkg");
        auto* core = static_cast<alpm_db_t*>(m_handle->sync_dbs()->data);
        m_new = alpm_db_get_pkg(core, "newpkg");
        m_other = alpm_db_get_pkg(core, "other");
        ASSERT_TRUE(m_old && m_new && m_other);
    }

    std::unique_ptr<fixture::System> m_system;
    std::unique_ptr<AlpmHandle> m_handle;
    alpm_pkg_t* m_old = nullptr;
    alpm_pkg_t* m_new = nullptr;
    alpm_pkg_t* m_other = nullptr;
};

} // namespace larkspur

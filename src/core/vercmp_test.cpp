// Version order and dependency names against libalpm itself and pacman's vercmp.

#include "core/vercmp.hpp"

#include "fixture.hpp"

#include <alpm.h>
#include <gtest/gtest.h>

#include <string>

namespace larkspur {
namespace {

// Reduces a comparison result to -1, 0 or 1, so that results of different sizes but the same sign
// compare equal.
int sign_of(int value)
{
    return value < 0 ? -1 : value > 0 ? 1 : 0;
}

// Pairs where the rules of rpmvercmp, parseEVR and the separators meet.
const struct {
    const char* a;
    const char* b;
} k_version_pairs[] = {
    {"1.0", "1.0"},
    {"1.0", "1.1"},
    {"1.0.0", "1.0"},
    {"1.0a", "1.0"},
    {"1.0a", "1.0b"},
    {"1.0alpha", "1.0"},
    {"1.0", "1.0.a"},
    {"1.0.", "1.0.a"},
    {"1.", "1.a"},
    {"1..0", "1.0"},
    {"1.0", "1_0"},
    {"1.0", "1+0"},
    {"001", "1"},
    {"010", "9"},
    {"0", "00"},
    {"1.0-1", "1.0-2"},
    {"1.0-1", "1.0"},
    {"1.0-2", "1.0-10"},
    {"1.0-1.1", "1.0-1"},
    {"1:1.0", "2.0"},
    {"1:1.0", "1:2.0"},
    {":1.0", "1.0"},
    {"0:1.0", "1.0"},
    {"2:0", "10:0"},
    {"1.0-r1-2", "1.0-r1-1"},
    {"a", "1"},
    {"abc", "abd"},
    {"1a", "1b"},
    {"1.0rc1", "1.0"},
    {"1.0rc1", "1.0.1"},
    {"99999999999999999999", "100000000000000000000"},
    {"1.0\xc3\xa9", "1.0"},
    {"1.0\xc3\xa9"
     "1",
     "1.0.1"},
    {"", ""},
    {"", "1"},
    {"1-", "1"},
    {"1.0~rc1", "1.0"},
    {"1:", "1"},
    {"-1", "1"},
    {"1.0+", "1.0"},
};

// Our own result is not passed through sign_of, so vercmp has to return exactly -1, 0 or 1 here,
// which is stricter than the "below 0" and "above 0" of its header.
TEST(Vercmp, OrdersAsLibalpmAndPacmansVercmp)
{
    for (const auto& pair : k_version_pairs) {
        const int ours = vercmp(pair.a, pair.b);
        EXPECT_EQ(ours, sign_of(alpm_pkg_vercmp(pair.a, pair.b))) << pair.a << " vs " << pair.b;
        // With the arguments swapped libalpm must give the opposite sign; for an equal pair both
        // sides are 0.
        EXPECT_EQ(-ours, sign_of(alpm_pkg_vercmp(pair.b, pair.a))) << pair.b << " vs " << pair.a;
        const auto printed = fixture::run_process({"vercmp", pair.a, pair.b});
        // A failed run ends the whole test, since its output would say nothing about the order.
        ASSERT_EQ(printed.exit_code, 0) << printed.err;
        // The program prints the number and a newline: for "1.0" against "1.1" that is "-1" on a
        // line of its own.
        EXPECT_EQ(std::to_string(ours) + "\n", printed.out) << pair.a << " vs " << pair.b;
    }
}

TEST(Vercmp, DependencyNamesAreLibalpms)
{
    const char* const lines[] = {
        "glibc",
        "glibc>=2.38",
        "glibc<=2.38",
        "glibc<2",
        "glibc>2",
        "glibc=2.38-1",
        "so:libc.so=6-64",
        "python: for the scripts",
        "a=1: b<2",
        "a<b>c=d",
        "a>b<c",
        "perl:no space",
        "x: ",
        ": only a description",
        "=1",
        "",
        "name=1:2.0-3",
        "name>=1:2.0: why",
    };
    for (const char* line : lines) {
        alpm_depend_t* expected = alpm_dep_from_string(line);
        // Has to be an ASSERT, because the name is read through this pointer next.
        ASSERT_NE(expected, nullptr) << line;
        EXPECT_EQ(std::string(dependency_name(line)), expected->name) << line;
        // A mismatch above does not leave the loop, so each parsed dependency is freed either way.
        alpm_dep_free(expected);
    }
}

} // namespace
} // namespace larkspur

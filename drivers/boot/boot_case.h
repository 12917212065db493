// Cases that run inside the qemu guest, on the real modules. Each driver adds a file of its own
// (cases_<driver>.cpp) with BOOT_CASE blocks; the guest runs them all and prints each result and
// "N passed, N failed", which the host test reads off the serial console.
#pragma once

#include <cstdio>
#include <string>

namespace boot {

using CaseFn = void (*)();
struct Registrar {
    Registrar(const char *pcName, CaseFn pfn);
};
// Records a failed check of the running case.
void fail(const char *pcFile, int iLine, const std::string &strWhat);
bool failed();
// A measured figure, printed as "figure <name> <value> <unit>" for the host's log.
void figure(const std::string &strName, double dValue, const char *pcUnit);

}  // namespace boot

#define BOOT_CASE(name)                                                                            \
    static void name();                                                                            \
    static boot::Registrar s_reg_##name(#name, name);                                              \
    static void name()

// Checks stop the case at the first failure, like ASSERT_*.
#define BOOT_CHECK(cond)                                                                           \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            boot::fail(__FILE__, __LINE__, #cond);                                                 \
            return;                                                                                \
        }                                                                                          \
    } while (0)
#define BOOT_CHECK_EQ(a, b)                                                                        \
    do {                                                                                           \
        const auto va_ = (a);                                                                      \
        const auto vb_ = (b);                                                                      \
        if (!(va_ == vb_)) {                                                                       \
            boot::fail(__FILE__, __LINE__,                                                         \
                       std::string(#a " == " #b ": ") + std::to_string(va_) + " vs " + std::to_string(vb_)); \
            return;                                                                                \
        }                                                                                          \
    } while (0)

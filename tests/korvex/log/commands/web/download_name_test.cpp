// Names of saved section logs: safe to save on Linux, macOS and Windows alike.
#include <gtest/gtest.h>

#include "korvex/log/commands/web/download_name.hpp"

namespace {

using korvex::log::commands::desktop_safe_stem;

TEST(DesktopSafeStem, RefusedCharactersDeviceNamesAndLength) {
    const struct {
        std::string given, want;
    } cases[] = {
        {"common_setup", "common_setup"},
        {"STEP 23.3: prefixes on R3", "STEP 23.3_ prefixes on R3"},
        {R"(a<b>c:d"e/f\g|h?i*j)", "a_b_c_d_e_f_g_h_i_j"},
        {"tab\there\nnew\x7f", "tab_here_new_"},
        {"../up/x", ".._up_x"},
        {"", "section"},
        {"CON", "_CON"},
        {"nul", "_nul"},
        {"Com1", "_Com1"},
        {"LPT9.report", "_LPT9.report"},
        {"AUX ", "_AUX "},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"prüfung ✓", "prüfung ✓"},
        {std::string(250, 'x'), std::string(200, 'x')},
        // A cut never splits a character: 199 bytes, then a two-byte one that would end at 201.
        {std::string(199, 'x') + "é", std::string(199, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        EXPECT_EQ(desktop_safe_stem(c.given), c.want);
    }
}

}  // namespace

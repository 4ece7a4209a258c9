/*
 * Draws two tokens and checks that each has 48 lower-case hex digits and that they differ, so a
 * constant would fail.
 */
#include "base/token.h"

#include <string>

#include <gtest/gtest.h>

namespace pavisto {
namespace {

TEST(Token, FortyEightLowerCaseHexDigitsDrawnAfresh) {
    const std::string a = randomToken();
    const std::string b = randomToken();
    for (const auto& token : {a, b}) {
        ASSERT_EQ(token.size(), 48u);
        EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    }
    EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pavisto

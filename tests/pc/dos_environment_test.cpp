/*
 * Checks the DOS environment, an ordered list of NAME=value strings in a block of limited size.
 * Boot fills it from the options, set_environment() changes it and dos_finish() empties it. Each
 * string counts with its NUL, and one final NUL closes the block.
 */
#include "pc/dos_environment.h"

#include "dos_test_fixture.h"
#include "pc/dos_boot.h"

namespace pc::dos::testing {
namespace {

using DosEnvironmentTest = DosTest;
using Strings = std::vector<std::string>;

TEST_F(DosEnvironmentTest, FilledFromTheBootOptionsInOrder) {
    BootOptions options;
    // The last three are left out: one has no equals sign, one no name and one no value.
    options.environment = {"PATH=/bin", "QUERY_STRING=x", "not a variable", "=odd", "EMPTY="};
    boot(options);
    EXPECT_EQ(environment_strings(), (Strings{"PATH=/bin", "QUERY_STRING=x"}));
    // "PATH=/bin" takes 9 + 1 bytes, "QUERY_STRING=x" 14 + 1, and the final NUL one more: 26.
    EXPECT_EQ(environment_used(), 10u + 15u + 1u);
    EXPECT_EQ(get_environment("PATH"), "/bin");
    EXPECT_EQ(get_environment("EMPTY"), std::nullopt);
    // Names are compared exactly.
    EXPECT_EQ(get_environment("Path"), std::nullopt);
    EXPECT_EQ(get_environment("PAT"), std::nullopt);
    EXPECT_EQ(get_environment("QUERY_STRING="), std::nullopt);
}

TEST_F(DosEnvironmentTest, SetReplacesAndAnEmptyValueRemoves) {
    EXPECT_TRUE(set_environment("REQUEST_METHOD", "GET"));
    EXPECT_TRUE(set_environment("CONTENT_LENGTH", "7"));
    EXPECT_TRUE(set_environment("REQUEST_METHOD", "POST"));
    // A replaced variable moves to the end, so REQUEST_METHOD now follows CONTENT_LENGTH.
    EXPECT_EQ(environment_strings(), (Strings{"CONTENT_LENGTH=7", "REQUEST_METHOD=POST"}));
    EXPECT_TRUE(set_environment("CONTENT_LENGTH", ""));
    EXPECT_EQ(environment_strings(), (Strings{"REQUEST_METHOD=POST"}));
    EXPECT_FALSE(set_environment("A=B", "x"));
    EXPECT_FALSE(set_environment("", "x"));
    // A NUL inside a value would end its string early in the block, so the set is refused.
    EXPECT_FALSE(set_environment("NUL", std::string_view("a\0b", 3)));
    EXPECT_EQ(environment_strings(), (Strings{"REQUEST_METHOD=POST"}));
}

TEST_F(DosEnvironmentTest, AnEmptyValueMayStayDefined) {
    EXPECT_TRUE(set_environment("QUERY_STRING", "a=1"));
    EXPECT_TRUE(set_environment("QUERY_STRING", "", EmptyValue::StaysDefined));
    EXPECT_EQ(get_environment("QUERY_STRING"), "");
    EXPECT_EQ(environment_strings(), Strings{"QUERY_STRING="});
    EXPECT_EQ(environment_used(), 14u + 1u);
    EXPECT_TRUE(set_environment("QUERY_STRING", "b=2"));
    // Only the first equals sign ends the name; later ones belong to the value.
    EXPECT_EQ(environment_strings(), Strings{"QUERY_STRING=b=2"});
    // Even an empty value needs room for its name.
    BootOptions options;
    options.environment_size = 15;  // "CONTENT_LENGTH=" and its NUL, and the final NUL: 17
    boot(options);
    EXPECT_FALSE(set_environment("CONTENT_LENGTH", "", EmptyValue::StaysDefined));
    EXPECT_EQ(get_environment("CONTENT_LENGTH"), std::nullopt);
}

TEST_F(DosEnvironmentTest, ASetThatDoesNotFitLeavesTheVariableUndefined) {
    BootOptions options;
    options.environment_size = 24;
    options.environment = {"A=1", "QUERY_STRING=abc"};  // 4 + 17 + the final NUL: 22
    boot(options);
    EXPECT_EQ(environment_used(), 22u);
    // The old value is gone even though the new one is refused, so a program cannot see a stale
    // one.
    EXPECT_FALSE(set_environment("QUERY_STRING", "abcdef"));  // 20 + 4 + 1 > 24
    EXPECT_EQ(get_environment("QUERY_STRING"), std::nullopt);
    EXPECT_EQ(environment_strings(), Strings{"A=1"});
    EXPECT_EQ(environment_used(), 5u);
    // Exactly full fits.
    EXPECT_TRUE(set_environment("QUERY_STRING", "abcde"));
    // "A=1" takes 4 bytes, "QUERY_STRING=abcde" 19 and the final NUL 1.
    EXPECT_EQ(environment_used(), 24u);
    EXPECT_FALSE(set_environment("B", "2"));
    EXPECT_EQ(get_environment("B"), std::nullopt);
}

TEST_F(DosEnvironmentTest, BootLeavesOutWhatDoesNotFit) {
    BootOptions options;
    options.environment_size = 12;
    // The first entry takes 7 bytes and the second would need 9 more, so it is skipped. Filling
    // goes on: "C=3" brings the total to 7 + 4 + 1 = 12, exactly full.
    options.environment = {"AAAA=1", "BBBBBB=2", "C=3"};
    boot(options);
    EXPECT_EQ(environment_strings(), (Strings{"AAAA=1", "C=3"}));
    EXPECT_LE(environment_used(), 12u);
    dos_finish();
    EXPECT_EQ(environment_strings(), Strings{});
}

}  // namespace
}  // namespace pc::dos::testing

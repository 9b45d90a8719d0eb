// The programs the Linux tests start, as built in this build tree. Included into every Linux test
// source by tests/CMakeLists.txt (-include), and defined in built_programs.cpp alone: the tree's
// absolute path is then in one object, and every other test object stays the same in a clone
// elsewhere, so that ccache can reuse it.
#pragma once

namespace kalvero::testing::built_programs {
extern const char* const deliver;
extern const char* const deliver_sandbox;
extern const char* const setup;
extern const char* const setup_sandbox;
extern const char* const sandbox;
}  // namespace kalvero::testing::built_programs

#define KALVERO_DELIVER_BIN (::kalvero::testing::built_programs::deliver)
#define KALVERO_DELIVER_SANDBOX_BIN (::kalvero::testing::built_programs::deliver_sandbox)
#define KALVERO_SETUP_BIN (::kalvero::testing::built_programs::setup)
#define KALVERO_SETUP_SANDBOX_BIN (::kalvero::testing::built_programs::setup_sandbox)
#define KALVERO_SANDBOX_BIN (::kalvero::testing::built_programs::sandbox)

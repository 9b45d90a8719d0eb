/*
 * Turns the program paths the build passes in as macros into the constants that the header's
 * macros name.
 */
#include "built_programs.h"

namespace kalvero::testing::built_programs {
const char* const deliver = KALVERO_DELIVER_PATH;
const char* const deliver_sandbox = KALVERO_DELIVER_SANDBOX_PATH;
const char* const setup = KALVERO_SETUP_PATH;
const char* const setup_sandbox = KALVERO_SETUP_SANDBOX_PATH;
const char* const sandbox = KALVERO_SANDBOX_PATH;
}  // namespace kalvero::testing::built_programs

#pragma once
// The log tests' names for the shared temporary-directory helper.
#include "tests/support/temp_dir.h"

namespace quillion::test {

using mvr::test::ReadAll;
using mvr::test::TempDir;

} // namespace quillion::test

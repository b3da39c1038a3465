/*
 * Holds one placeholder test that only includes the config store header.
 */
#include "app/config_store.h"

#include <gtest/gtest.h>

namespace vemo {
TEST(ConfigStoreTest, Placeholder) { EXPECT_TRUE(true); }
}  // namespace vemo

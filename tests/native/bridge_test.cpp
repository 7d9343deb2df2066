#include <gtest/gtest.h>

#include "bridge.h"

using namespace orvanta;

TEST(Bridge, Placeholder) { SUCCEED(); }

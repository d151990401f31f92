#include "app/read_ahead.h"

#include <gtest/gtest.h>

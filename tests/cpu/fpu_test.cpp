// Placeholder until the fpu tests land.
#include <gtest/gtest.h>

#include "cpu/fpu.hpp"

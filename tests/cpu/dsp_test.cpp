// Placeholder until the dsp tests land.
#include <gtest/gtest.h>

#include "cpu/dsp.hpp"

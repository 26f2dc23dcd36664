// The old name of auth_testing.hpp, kept only while the tests of
// internal/api still include it; remove it once they include the new name.
#pragma once

#include "internal/auth/auth_testing.hpp"

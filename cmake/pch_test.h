// The shared precompiled headers of the test programs: those of the libraries
// plus GoogleTest and GoogleMock.
#pragma once

#include "pch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

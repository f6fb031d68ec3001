// Checks that an operation raises the assertion failure of an index or count
// check with exactly this message, unit and line.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "exceptions.h"

template <typename Operation>
void ExpectAssertion(Operation&& operation, const std::string& message, const std::string& unit, int line) {
    try {
        operation();
        ADD_FAILURE() << "no assertion failure; expected: " << message;
    } catch (const AssertionFailure& failure) {
        EXPECT_EQ(failure.Message(), message);
        EXPECT_EQ(failure.Unit(), unit);
        EXPECT_EQ(failure.Line(), line);
    }
}

#pragma once
// Checks that a call throws an exception of a given type with a given text.

#include <gtest/gtest.h>

#include <string>

#define EXPECT_THROW_MESSAGE(statement, ExceptionType, message)                    \
    do {                                                                           \
        try {                                                                      \
            statement;                                                             \
            ADD_FAILURE() << "no exception thrown, expected: " << (message);      \
        } catch (const ExceptionType& e) {                                         \
            EXPECT_EQ(std::string(e.what()), std::string(message));                \
        }                                                                          \
    } while (0)

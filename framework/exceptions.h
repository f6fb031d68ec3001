// The general exception of the framework and the assertion failure raised by
// index and size checks, which also names the source unit and line.
#pragma once

#include <stdexcept>
#include <string>

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& message) : std::runtime_error(message) {}
    std::string Message() const { return what(); }
};

class AssertionFailure : public Exception {
public:
    AssertionFailure(const std::string& message, std::string unit, int line)
        : Exception(message), mUnit(std::move(unit)), mLine(line) {}
    const std::string& Unit() const { return mUnit; }
    int Line() const { return mLine; }

private:
    std::string mUnit;
    int mLine;
};

// Raises an AssertionFailure with its unit and line when the condition fails.
inline void Assert(bool condition, const std::string& message, const char* unit, int line) {
    if (!condition) throw AssertionFailure(message, unit, line);
}

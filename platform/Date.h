#pragma once

#include <chrono>

// A point in time, as the platform's date objects are.
using Date = std::chrono::system_clock::time_point;

// Headers that most translation units include, compiled once per build and
// shared by every library and program (see cmake/BuildSpeed.cmake). Only
// third-party and standard headers belong here: a project header would make
// every file rebuild whenever it changes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

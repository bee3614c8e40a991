#pragma once
// The progress callback that long operations call: (done, total, phase).
// An omitted phase keeps the previous one; an empty phase clears it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

using Progress = std::function<void(int64_t hecho, int64_t total, std::optional<std::string> fase)>;

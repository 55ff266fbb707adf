// The program's version, in one place: the window title and the per-board records use it.
#pragma once

namespace vesk {
inline constexpr const char* app_version = "2.1.0_beta";
} // namespace vesk

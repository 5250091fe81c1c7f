#pragma once

// Build settings: values fixed for a release of the service rather than per household.

#include <string_view>

namespace core {

// The DNS domain under which every node has a managed photo host name.
inline constexpr std::string_view kManagedPhotoDomain = "nodes.marrowick.app";

}  // namespace core

#pragma once

#include <stdexcept>

namespace kestrane {

// A publishing step refused or failed; its message is for the maintainer.
class PublishError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace kestrane

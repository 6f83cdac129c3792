#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace kestrane {

// The failure that ends a game job or a peer transfer on cancellation.
class P2PCancelled : public std::runtime_error {
  public:
    explicit P2PCancelled(const std::string& message = "Game update cancelled")
        : std::runtime_error(message) {}
};

// Another update run holds the install folder.
class InstallFolderBusy : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// An update that would not fit on the disk, refused before anything is fetched; the message is
// for the player ("Not enough free space in {folder}: {needed} needed, {free} free.").
class NotEnoughSpace : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A transfer's bytes so far; callable from transfer threads.
using ProgressCallback =
    std::function<void(const std::string& path, std::int64_t done, std::int64_t total)>;
using CancelledQuery = std::function<bool()>;

}  // namespace kestrane

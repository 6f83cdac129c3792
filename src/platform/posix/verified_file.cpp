#include "platform/verified_file.h"

namespace kestrane::platform {

VerifiedFile::VerifiedFile(const std::filesystem::path& path) : path_(path) {
    FileOpenOptions options;
    options.no_wait = true;  // a FIFO put at the name must not hold the launcher up
    file_ = File::open(path, options);
    const FileStatus status = file_.status();
    regular_ = status.regular;
    size_ = status.size;
    owned_ = status.owned_by_current_user;
}

VerifiedFile::~VerifiedFile() = default;

void VerifiedFile::make_executable() {
    file_.set_permissions(file_.status().permissions | 0111);
}

}  // namespace kestrane::platform

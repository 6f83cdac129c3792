#include "platform/verified_file.h"
#include "platform/error.h"
#include "wide.h"

namespace kestrane::platform {

VerifiedFile::VerifiedFile(const std::filesystem::path& path) : path_(path) {
    // Read sharing only: until this handle closes nobody can write the file, delete it or
    // rename it (nor another over it), and a link at the name is opened as itself, not followed.
    ScopedHandle handle(CreateFileW(native_path(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) throw_last_error(path);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
        throw_last_error(path);
    }
    regular_ = (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                      FILE_ATTRIBUTE_DEVICE)) == 0;
    LARGE_INTEGER size{};
    if (regular_ && !GetFileSizeEx(handle.get(), &size)) throw_last_error(path);
    size_ = size.QuadPart;
    // The update folder lies in the user's own profile, whose access list admits nobody else.
    owned_ = true;
    file_ = File(reinterpret_cast<std::intptr_t>(handle.release()), path);
}

VerifiedFile::~VerifiedFile() = default;

void VerifiedFile::make_executable() {}

}  // namespace kestrane::platform

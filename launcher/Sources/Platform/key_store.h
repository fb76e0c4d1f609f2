#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestro {

// Stands in for the keychain: per-user secret items, each named by a service
// and an account, added once and never overwritten. Statuses are the
// keychain's numbers, so that messages quoting them read the same.
class KeyStore {
public:
    static constexpr int kSuccess = 0;
    static constexpr int kParam = -50;            // a service or account that can't name a file
    static constexpr int kIO = -36;               // reading or writing failed
    static constexpr int kNotAvailable = -25291;  // no store folder is known
    static constexpr int kRefused = -25293;       // the folder or item isn't this user's alone
    static constexpr int kDuplicate = -25299;
    static constexpr int kNotFound = -25300;

    virtual ~KeyStore() = default;
    // kSuccess and the item's bytes in out; kNotFound when there is none; another status on failure.
    virtual int copy(std::string_view service, std::string_view account, std::vector<uint8_t>& out) = 0;
    // kSuccess when added; kDuplicate when the item exists (it is left as it was); another status on failure.
    // The label describes the item to the user; this store does not keep it.
    virtual int add(std::string_view service, std::string_view account, std::string_view label,
                    std::span<const uint8_t> secret) = 0;
};

// A store of one file per item, <folder>/<service>/<account>, holding exactly
// the secret's bytes. Folders are 0700 and files 0600 whatever the umask;
// both must belong to this user and be closed to everyone else, or the store
// refuses them. A folder that is not absolute gives kNotAvailable.
std::unique_ptr<KeyStore> makeFileKeyStore(const std::filesystem::path& folder);

// Adds a file whole: written under a temporary name with mode 0600 set before
// the first byte (whatever the umask), synced, then moved into place and its
// folder synced. Never replaces what is there (EEXIST). 0, or the errno of the
// failure; no temporary file is left behind. The name is relative to the open
// folder `folder`; the second form opens the file's own folder.
int createPrivateFile(int folder, const std::string& name, std::string_view bytes);
int createPrivateFile(const std::filesystem::path& file, std::string_view bytes);

// Reads exactly out.size() bytes from the start of the open file straight
// into out, so that no copy of a secret is left in a buffer on the way.
// False when reading fails or the file is shorter.
bool readExactly(int fd, std::span<uint8_t> out);

}  // namespace kestro

// The device's registry: an in-memory HKLM tree of keys with typed values.
//
// Key and value names compare without regard to ASCII case and keep the case they were created
// with. Paths are relative to HKLM, components joined by backslashes ("Drivers\\Active"); one
// trailing backslash is accepted. Subkeys and values keep their creation order; the .reg dump
// sorts them.
//
// Two faces: a C++ API for tests, boards and the device manager (UTF-8 names, never a
// scheduling point), and key handles with Win32 result codes for the platform calls. Every
// member is thread safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zan::sim {

// Win32 results of the handle API.
namespace reg {
constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kNotFound = 2;
constexpr std::uint32_t kBadHandle = 6;
constexpr std::uint32_t kBadParameter = 87;
constexpr std::uint32_t kMoreData = 234;
constexpr std::uint32_t kNoMoreItems = 259;
constexpr std::uint32_t kKeyDeleted = 1018;  // the handle's key was deleted meanwhile

// The deepest a key may lie below HKLM, as on the platform; a deeper path is invalid.
constexpr std::size_t kMaxKeyDepth = 512;

constexpr std::uint32_t kText = 1;
constexpr std::uint32_t kBinary = 3;
constexpr std::uint32_t kDword = 4;
constexpr std::uint32_t kTextList = 7;
}  // namespace reg

struct RegistryValue {
    std::string name;  // as created; "" is the key's default value
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// Data encodings of the typed values (texts as UTF-16 with terminators).
std::vector<std::uint8_t> encodeText(std::string_view utf8);
std::vector<std::uint8_t> encodeTextList(const std::vector<std::string>& utf8);
std::vector<std::uint8_t> encodeDword(std::uint32_t value);
// The texts of REG_SZ / REG_MULTI_SZ data, tolerant of a missing terminator.
std::string decodeText(const std::vector<std::uint8_t>& data);
std::vector<std::string> decodeTextList(const std::vector<std::uint8_t>& data);

class Registry {
  public:
    using Handle = std::uint32_t;  // 0 is never a valid handle

    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // --- C++ API ---------------------------------------------------------------------------
    // Setters create the key (and every missing parent). Getters give nothing when the key or
    // value is missing or the value has another type.
    void setText(std::string_view path, std::string_view name, std::string_view text);
    void setDword(std::string_view path, std::string_view name, std::uint32_t value);
    void setTextList(std::string_view path, std::string_view name,
                     const std::vector<std::string>& texts);
    void setBinary(std::string_view path, std::string_view name,
                   const std::vector<std::uint8_t>& data);
    void setValue(std::string_view path, std::string_view name, std::uint32_t type,
                  std::vector<std::uint8_t> data);

    std::optional<std::string> getText(std::string_view path, std::string_view name) const;
    std::optional<std::uint32_t> getDword(std::string_view path, std::string_view name) const;
    std::optional<std::vector<std::string>> getTextList(std::string_view path,
                                                        std::string_view name) const;
    std::optional<std::vector<std::uint8_t>> getBinary(std::string_view path,
                                                       std::string_view name) const;
    std::optional<RegistryValue> getValue(std::string_view path, std::string_view name) const;
    std::vector<RegistryValue> values(std::string_view path) const;  // in creation order

    bool keyExists(std::string_view path) const;
    bool valueExists(std::string_view path, std::string_view name) const;
    void createKey(std::string_view path);
    // Deletes the key with everything below it. Gives false when there is no such key (or the
    // path names the root). Open handles on deleted keys give 1018 from then on.
    bool deleteKey(std::string_view path);
    bool deleteValue(std::string_view path, std::string_view name);
    std::vector<std::string> subkeys(std::string_view path) const;  // in creation order

    // .reg text of the key at path and everything below it, keys and values sorted by name
    // (case-insensitively); "" dumps the whole tree. Nothing when the key does not exist.
    std::string dumpReg(std::string_view path = "") const;
    // Applies .reg text (sections, values, "[-...]" key and "=-" value deletions). Throws
    // std::invalid_argument("line N: reason") on malformed text; sections before the bad line
    // stay applied.
    void loadReg(std::string_view text);

    // --- Handle API (Win32 results) --------------------------------------------------------
    std::uint32_t open(std::u16string_view path, Handle* handle);
    // disposition: 1 created, 2 opened existing.
    std::uint32_t create(std::u16string_view path, Handle* handle, std::uint32_t* disposition);
    std::uint32_t close(Handle handle);
    bool validHandle(Handle handle) const;
    // The full path of the handle's key: 0, or 6 for a bad handle, 1018 for a deleted key.
    std::uint32_t handlePath(Handle handle, std::string* path) const;
    std::uint32_t queryValue(Handle handle, std::u16string_view name, std::uint32_t* type,
                             std::uint8_t* data, std::uint32_t* size);
    std::uint32_t setValue(Handle handle, std::u16string_view name, std::uint32_t type,
                           const std::uint8_t* data, std::uint32_t size);
    std::uint32_t deleteValue(Handle handle, std::u16string_view name);
    // capacity in characters including the terminator; *length receives the name's length in
    // characters without the terminator (also when 234 says it does not fit).
    std::uint32_t enumSubkey(Handle handle, std::uint32_t index, char16_t* name,
                             std::uint32_t* length);
    std::size_t openHandles() const;

    // How many name comparisons the lookups of keys and values have made so far: about one per
    // lookup, whatever the number of subkeys or values a key has.
    std::uint64_t nameComparisons() const;

    struct Key;

  private:
    Key* findLocked(std::string_view path) const;
    Key* createLocked(std::string_view path, bool* created);
    Key* keyOfLocked(Handle handle, std::uint32_t* error) const;
    void setValueLocked(Key& key, std::string_view name, std::uint32_t type,
                        std::vector<std::uint8_t> data);

    mutable std::mutex mutex_;
    std::uint64_t comparisons_ = 0;  // before root_: every key counts into it
    std::shared_ptr<Key> root_;
    std::map<Handle, std::shared_ptr<Key>> handles_;
    Handle next_handle_ = 0x100;  // handles are never reused, so a stale one stays invalid
};

}  // namespace zan::sim

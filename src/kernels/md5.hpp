// MD5 message digest (RFC 1321).
//
// Dataset checksums are sums of MD5 digests of row texts, so the digest must be bit-exact; it is not
// used for anything where collision resistance would matter.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orva::kernels {

using Md5Digest = std::array<std::uint8_t, 16>;

// Incremental MD5: update() any number of times, then finish() once.
class Md5 {
public:
    Md5() noexcept { reset(); }
    void reset() noexcept;
    void update(const void* data, std::size_t size) noexcept;
    void update(std::string_view text) noexcept { update(text.data(), text.size()); }
    Md5Digest finish() noexcept;

private:
    void block(const std::uint8_t* p) noexcept;

    std::uint32_t state_[4];
    std::uint64_t length_;        // bytes seen
    std::uint8_t buffer_[64];
    std::size_t buffered_;
};

// MD5 of `text` in one call.
Md5Digest md5(std::string_view text) noexcept;

// The digest read as one unsigned 128-bit integer, first byte most significant (the integer of its
// hexadecimal text).
inline unsigned __int128 digest_value(const Md5Digest& d) noexcept {
    unsigned __int128 v = 0;
    for (std::uint8_t b : d) v = (v << 8) | b;
    return v;
}

}  // namespace orva::kernels
